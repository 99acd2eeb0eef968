// Settings that would make the grid never settle or fill it with NaN are
// refused while the arguments are read: exit code 2 and the option named.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/kor_test_support.h"

namespace {

struct BadSetting {
    std::vector<std::string> args;
    std::string message;
};

TEST(GridArgs, RefusesSettingsThatHangOrGiveNaN)
{
    const std::string grad = "korvane: --grad must be 0 or more (a negative limit never settles)\n";
    const std::string sigma = "korvane: --sigma must be above 0 (0 only suits soft fields: --tpm-fields, shapes, remesh)\n";
    const std::string floor = "korvane: --thin-floor must be above 0\n";
    const std::string dt = "korvane: --dt must be above 0\n";
    const std::vector<BadSetting> cases = {
        {{"--grad", "-0.1"}, grad},       {{"--sigma", "0"}, sigma},
        {{"--sigma", "-1"}, sigma},       {{"--thin-floor", "0"}, floor},  {{"--thin-floor", "-2"}, floor},
        {{"--dt", "0"}, dt},              {{"--dt", "-0.5"}, dt},
        // A value that is no finite number is refused as it is read.
        {{"--grad", "nan"}, "korvane: --grad must be a finite number (got nan)\n"},
    };
    kor_test::ScratchDir dir;
    for (const BadSetting& c : cases) {
        std::vector<std::string> args = {"-i", "missing.nii", "-o", "out.jmsh"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const kor_test::RunResult r = kor_test::run_korvane(args, dir.path());
        EXPECT_EQ(r.exit_code, 2) << c.args[0] << " " << c.args[1];
        EXPECT_EQ(r.err, c.message + kor_test::kOptionsHint) << c.args[0] << " " << c.args[1];
    }
}

TEST(GridArgs, SigmaZeroPassesForSoftFieldsAndGrayThresholds)
{
    // The run then fails on the missing input (exit 1), not on the setting.
    kor_test::ScratchDir dir;
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{"--tpm-fields"}, {"--thresholds", "10,20"}, {"--grad", "0", "--sigma", "0.5"}}) {
        std::vector<std::string> args = {"-i", "missing.nii", "-o", "out.jmsh", "--sigma", "0"};
        if (extra[0] == "--grad") args = {"-i", "missing.nii", "-o", "out.jmsh"};
        args.insert(args.end(), extra.begin(), extra.end());
        const kor_test::RunResult r = kor_test::run_korvane(args, dir.path());
        EXPECT_NE(r.exit_code, 2) << extra[0] << ": " << r.err;
    }
}

}  // namespace
