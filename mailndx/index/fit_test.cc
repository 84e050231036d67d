// SPDX-License-Identifier: BSD-2-Clause
// How a control file's bytes differ from a fresh build's: each difference in words, and
// the one line that mailndx --check gives.
#include "fit.h"
#include "record.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace mailndx {
namespace {

// Builds control files in memory with append_record and holds index_differences and misfit_detail
// to their exact wording. The first test sets one three-record build against a table of stored
// variants, running both functions on each row. The second covers an empty fresh build and the
// singular forms. Expected texts are written out in full, so a change of wording in the code must
// be made here too.
std::string records(const std::vector<control_record>& recs) {
    std::string bytes;
    for (const control_record& r : recs)
        append_record(bytes, r);
    return bytes;
}

TEST(Fit, EachDifferenceInWordsAndTheLineOfTheCheck) {
    // Three messages as a build writes them: the second read, the third numbered 18.
    const std::string fresh = records({{0, 412, 17, 0}, {426, 300, 17, 2}, {740, 55, 18, 0}});
    // One row: the stored bytes, every line index_differences must give, in order, and the single
    // line of misfit_detail. The two texts part where lengths or counts differ, since
    // misfit_detail then says nothing of fields.
    struct fit_case {
        const char* what;
        std::string stored;
        std::vector<std::string> differences;
        std::string detail;
    };
    // The build is 3 * 14 = 42 bytes, which gives the lengths in the rows with a tail: 42 + 13 =
    // 55 and 42 + 1 = 43. A lone byte holds no whole record, so all three are missing as well.
    // Empty bytes pass the length test, 0 being a multiple of 14, and are reported by their count.
    const std::vector<fit_case> cases = {
        {"the same bytes", fresh, {}, ""},
        {"a number",
         records({{0, 412, 17, 0}, {426, 300, 17, 2}, {740, 55, 17, 0}}),
         {"record 3: number 17, a fresh build has 18"},
         "record 3: number 17, a fresh build has 18"},
        {"an offset and a size of one record, a status of another",
         records({{0, 412, 17, 2}, {429, 297, 17, 2}, {740, 55, 18, 0}}),
         {"record 1: status 2, a fresh build has 0", "record 2: offset 429, a fresh build has 426",
          "record 2: size 297, a fresh build has 300"},
         "record 1: status 2, a fresh build has 0, and 2 more differences"},
        {"a negative value and one that is no status",
         records({{-1, 412, -5536, 7}, {426, 300, 17, 2}, {740, 55, 18, 0}}),
         {"record 1: offset -1, a fresh build has 0",
          "record 1: number -5536, a fresh build has 17",
          "record 1: status 7, a fresh build has 0"},
         "record 1: offset -1, a fresh build has 0, and 2 more differences"},
        {"the last record missing: mail came after the build",
         records({{0, 412, 17, 0}, {426, 300, 17, 2}}),
         {"record 3 is missing"},
         "2 records, a fresh build has 3"},
        {"no record at all", "", {"records 1 to 3 are missing"}, "0 records, a fresh build has 3"},
        {"one record too many",
         fresh + records({{800, 1, 18, 0}}),
         {"record 4 is not in a fresh build"},
         "4 records, a fresh build has 3"},
        {"two records too many, one of them differing before them",
         records({{0, 412, 17, 0},
                  {426, 300, 17, 2},
                  {740, 55, 19, 0},
                  {800, 1, 18, 0},
                  {810, 1, 18, 0}}),
         {"record 3: number 19, a fresh build has 18", "records 4 to 5 are not in a fresh build"},
         "5 records, a fresh build has 3"},
        {"a part of a record after the last",
         fresh + std::string(13, '\0'),
         {"13 bytes after the last whole record"},
         "55 bytes, not a whole number of records"},
        {"one byte after the last, and the last record differing",
         fresh.substr(0, 2 * record_size) + records({{740, 56, 18, 0}}) + "x",
         {"record 3: size 56, a fresh build has 55", "1 byte after the last whole record"},
         "43 bytes, not a whole number of records"},
        {"a single byte",
         "x",
         {"records 1 to 3 are missing", "1 byte after the last whole record"},
         "1 byte, not a whole number of records"},
    };
    for (const fit_case& c : cases) {
        // Names the row in a failure message; the EXPECT checks do not stop the loop, so the
        // remaining rows still run.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(index_differences(c.stored, fresh), c.differences);
        EXPECT_EQ(misfit_detail(c.stored, fresh), c.detail);
    }
}

TEST(Fit, FewerRecordsInAFreshBuildAndOneRecordEachWay) {
    // A record of zeros is still 14 bytes, so it counts as one record and differs from an empty
    // file.
    const std::string one = records({{0, 0, 0, 0}});
    // No record is common to both sides, so the field loop does not run and the range starts and
    // ends at index 0, worded in the singular as record 1.
    EXPECT_EQ(index_differences(one, ""),
              std::vector<std::string>{"record 1 is not in a fresh build"});
    // The count before the comma takes its noun from count_of, singular only for 1: "1 record"
    // here, "0 records" with the sides exchanged.
    EXPECT_EQ(misfit_detail(one, ""), "1 record, a fresh build has 0");
    EXPECT_EQ(index_differences("", one), std::vector<std::string>{"record 1 is missing"});
    EXPECT_EQ(misfit_detail("", one), "0 records, a fresh build has 1");
    // Equal bytes must return before the list of differences is indexed, as it would have no first
    // line.
    EXPECT_EQ(misfit_detail(one, one), "");
}

} // namespace
} // namespace mailndx
