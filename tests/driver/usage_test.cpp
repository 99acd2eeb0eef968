// Layout of the usage text: the head lines, the description column, the
// continuation indents and the mode list.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "driver/kor_args.h"

namespace {

// getline drops the newline and yields no empty line after a final one, so the last element is the
// last line of text.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A blank line gives npos, which matches none of the expected indents and so fails the layout
// checks.
size_t indent_of(const std::string& line) { return line.find_first_not_of(' '); }

// The column where the description of the entry with this head starts.
size_t description_column(const std::string& line, const std::string& head) {
    // The search starts behind the two-space indent and the head, since a head such as -o FILE has
    // a space of its own.
    return line.find_first_not_of(' ', 2 + head.size());
}

// The result points into the caller's vector, which must outlive it; null means no entry has this
// head.
const std::string* find_entry(const std::vector<std::string>& lines, const std::string& head) {
    // The space after the head is part of the match, so a head that is just the beginning of a
    // longer option name is not found by mistake.
    for (const std::string& l : lines)
        if (l.compare(0, head.size() + 3, "  " + head + " ") == 0) return &l;
    return nullptr;
}

}  // namespace

TEST(Usage, HeadLinesAndEnding) {
    const std::string text = tn::usage_text("./korvane");
    const auto lines = lines_of(text);
    // Fatal, because the checks below index into the lines.
    ASSERT_GT(lines.size(), 100u);
    EXPECT_EQ(lines[0], "korvane 0.5.0 -- GPU particle (truss) multi-label tetrahedral mesher");
    EXPECT_EQ(lines[1],
              "usage: ./korvane (-i volume.{nii,nii.gz,jnii,bnii} | -i shapes.json | --shape "
              "NAME [--dim N]) [options]");
    EXPECT_EQ(lines[2].substr(0, 19), "  -o FILE          ");
    EXPECT_EQ(lines.back().substr(0, 7), "shapes:");
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text.find("stop relaxing when 99% of the nodes"), std::string::npos);
}

TEST(Usage, Columns) {
    const auto lines = lines_of(tn::usage_text("korvane"));
    struct Case {
        const char* head;
        size_t column;  // 0-based
    };
    // Column 19 is the default, and --step-angle DEG still fits it, ending at 18. Longer heads
    // push their group to 21 or 26, and shorter members follow: --inflate-tau T would fit 19 but
    // lines up with --inflate-iters N.
    const std::vector<Case> cases = {
        {"-o FILE", 19},          {"--faces", 19},           {"--nest L1,L2,..", 19},
        {"--step-angle DEG", 19}, {"--inflate-iters N", 21}, {"--inflate-dist K", 21},
        {"--inflate-keep K", 21}, {"--inflate-tau T", 21},   {"--inflate-avg N", 21},
        {"--inflate-cot-finish N", 26},                      {"--surf-smooth-alpha A", 26},
        {"--surf-smooth-beta B", 26},                        {"--surf-smooth-method M", 26},
        {"-v", 19},               {"--version", 19},
    };
    for (const Case& c : cases) {
        const std::string* line = find_entry(lines, c.head);
        // Must be fatal, as the pointer is dereferenced on the next line.
        ASSERT_NE(line, nullptr) << c.head;
        EXPECT_EQ(description_column(*line, c.head), c.column) << *line;
    }
    // The -q entry names TetGen as its reference, and only TetGen.
    const std::string* q = find_entry(lines, "-q Q");
    ASSERT_NE(q, nullptr);
    EXPECT_NE(q->find("(TetGen -q; default 2.0, 0 = off):"), std::string::npos) << *q;
    // No head of its own for these.
    for (const char* none : {"-h", "--help", "-i FILE", "--dim N", "--quality Q", "--reratio Q"})
        EXPECT_EQ(find_entry(lines, none), nullptr) << none;
}

TEST(Usage, ContinuationsAndModes) {
    const auto lines = lines_of(tn::usage_text("korvane"));
    size_t mode_at = 0;
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].rfind("  --mode M ", 0) == 0) mode_at = i;
    ASSERT_GT(mode_at, 0u);
    const std::vector<std::string> modes = {"mesh",     "surface",    "points", "check",
                                            "optimize", "inflate",    "tessellate", "cdt",
                                            "remesh",   "repair",     "convert"};
    // Walks the mode list: each round checks one mode line, then moves past its continuation lines
    // to the next mode.
    size_t i = mode_at + 1;
    for (const std::string& m : modes) {
        ASSERT_LT(i, lines.size());
        EXPECT_EQ(indent_of(lines[i]), 21u) << lines[i];
        EXPECT_EQ(lines[i].substr(21, m.size()), m);
        // The description starts 9 columns after the name, or one space after a longer name: mesh
        // gives column 30, while tessellate with its 10 letters gives 32. Continuation lines stay
        // at 30 either way.
        EXPECT_EQ(lines[i].find_first_not_of(' ', 21 + m.size()),
                  21 + std::max<size_t>(9, m.size() + 1))
            << lines[i];
        for (++i; i < lines.size() && indent_of(lines[i]) == 30; ++i) {
        }
    }
    // The entry after the last mode must follow directly, so a mode added to the text but not to
    // the list above fails here.
    EXPECT_EQ(lines[i].rfind("  --faces ", 0), 0u);
    // Every other line is an entry (indent 2) or a continuation (indent 19).
    for (size_t k = 2; k < lines.size() - 1; ++k) {
        if (k > mode_at && k < i) continue;
        const size_t ind = indent_of(lines[k]);
        EXPECT_TRUE(ind == 2 || ind == 19) << lines[k];
    }
}
