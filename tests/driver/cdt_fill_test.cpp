// The interior spacing rules of mode cdt: default_cdt_fill takes a fill
// above 0 as given and otherwise 1.5 mean edges, where the mode itself
// keeps a fill of 0 (no interior points).
#include <gtest/gtest.h>

#include "driver/kor_mode_cdt.h"

TEST(CdtFill, DefaultFill) {
    tn::Mesh m;  // one right triangle with legs 3 and 4: mean edge 4
    m.nodes = {0, 0, 0, 3, 0, 0, 0, 4, 0};
    m.tris = {0, 1, 2};
    struct Case {
        double fill, spacing;
    } cases[] = {{2.5, 2.5}, {0, 6}, {-1, 6}};
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(tn::default_cdt_fill(m, c.fill), c.spacing) << c.fill;
    EXPECT_DOUBLE_EQ(tn::default_cdt_fill(tn::Mesh{}, 0), 0);
}
