// The mode handler: errors of the run end as "korvane: fatal: <message>",
// a fault of the program as an internal error naming the mode and the stage
// where it arose, never as a file error.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "codec/file_error.h"
#include "driver/kor_modes.h"
#include "pool/internal_error.h"

namespace {

TEST(ModeHandler, ProgramFaultsAreInternalErrorsNamingTheirStage) {
    const struct {
        std::function<int()> body;
        int exit_code;
        std::string err;
    } cases[] = {
        {[] { return 0; }, 0, ""},
        {[]() -> int { throw std::runtime_error("in.off: 'x' is not a number"); }, 1,
         "korvane: fatal: in.off: 'x' is not a number\n"},
        // A reader that indexes past an array: the file's path must not be
        // put in front as if the file were at fault.
        {[]() -> int {
             return tn::read_naming_file("in.off", []() -> int { throw std::out_of_range("vector::_M_range_check"); });
         },
         1, "korvane: fatal: internal error in mode convert, stage read: vector::_M_range_check\n"},
        // Stages inside stages: the path from the outermost.
        {[]() -> int {
             return tn::in_stage("tessellate", [] {
                 return tn::in_stage("repair", []() -> int { throw std::out_of_range("vector::_M_range_check"); });
             });
         },
         1, "korvane: fatal: internal error in mode convert, stage tessellate/repair: vector::_M_range_check\n"},
        // Outside every stage the mode alone is named.
        {[]() -> int { throw std::logic_error("JMesh writer: MeshElem: tet_labels holds 3 entries, not 2"); }, 1,
         "korvane: fatal: internal error in mode convert: JMesh writer: MeshElem: tet_labels holds 3 entries, not 2\n"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        const int code = tn::run_guarded("convert", c.body);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(code, c.exit_code);
    }
}

}  // namespace
