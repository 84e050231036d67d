// SPDX-License-Identifier: BSD-2-Clause
// The service manager's notification: one datagram on the local socket that
// NOTIFY_SOCKET names, as a service of Type=notify tells its manager that it is ready and
// how it stands. Written here rather than linked: the protocol is one sendto.
#pragma once

#include <string_view>

namespace mailndx {

// Sends message ("READY=1\nSTATUS=...", lines of KEY=VALUE) to the socket NOTIFY_SOCKET
// names: a path, or an abstract name written with '@' first. True when it was sent; false
// when the variable is unset or empty (no manager asks) or the send failed, which the
// caller need not report: a manager that asked and cannot be told ends the service itself.
bool notify_service(std::string_view message);

} // namespace mailndx
