// The file-naming rule of reader messages: the path once, in front.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

#include "codec/file_error.h"

TEST(FileMessage, NamesThePathOnceInFront)
{
    struct Case {
        const char* what;
        const char* expect;
    };
    const Case cases[] = {
        {"zlib decode failed (corrupt stream)", "a/b.jmsh: zlib decode failed (corrupt stream)"},
        {"a/b.jmsh: already named", "a/b.jmsh: already named"},
        {"byte-swapped NIfTI not supported (sizeof_hdr=1543569408): a/b.jmsh",
         "a/b.jmsh: byte-swapped NIfTI not supported (sizeof_hdr=1543569408)"},
        {"NIfTI: truncated data in a/b.jmsh", "a/b.jmsh: NIfTI: truncated data"},
        {"shapes: cannot open a/b.jmsh", "shapes: cannot open a/b.jmsh"},
    };
    for (const Case& c : cases) EXPECT_EQ(tn::file_message("a/b.jmsh", c.what), c.expect) << c.what;
    EXPECT_EQ(tn::file_message("", "no path"), "no path");
}

TEST(FileMessage, ReadNamingFileWrapsTheStandardFamily)
{
    auto message = [](auto&& fn) {
        try {
            tn::read_naming_file("m.off", fn);
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("nothing thrown");
    };
    EXPECT_EQ(message([] { throw std::range_error("stol"); }), "m.off: stol");
    // A fault of the program is no fault of the file: it keeps its text and
    // leaves as an internal error of the stage "read".
    try {
        tn::read_naming_file("m.off", [] { throw std::out_of_range("vector::at"); });
        ADD_FAILURE() << "nothing thrown";
    } catch (const tn::InternalError& e) {
        EXPECT_STREQ(e.what(), "vector::at");
        EXPECT_EQ(e.stage(), "read");
    }
    EXPECT_EQ(message([]() -> int { throw std::bad_alloc(); }), "m.off: out of memory");
    EXPECT_EQ(tn::read_naming_file("m.off", [] { return 7; }), 7);
}
