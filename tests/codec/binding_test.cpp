// The run-time binding of the system zlib: its refusals on stand-in
// libraries, the candidate order, and the ORBA_NO_LIBZ switch.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "codec/zlib_binding.h"
#include "compress_oracle.h"

using namespace codec_test;
namespace zd = orbasu::zlib::detail;

// Exercises how the codec finds, accepts or refuses a system zlib, and how an environment switch
// overrides that. The first test binds local records from explicit name lists, so it leaves the
// process-wide record alone. The later tests go through that shared record and through compress,
// where engine choice shows up as different output bytes. The environment variable is shared state
// too, so the tests change it inside a scope guard or a child process.
TEST(Binding, CandidateListsGiveTheRecordedReason) {
    const std::string missing = "/nonexistent/libz-not-here.so";
    struct Case {
        std::vector<std::string> names;
        bool ok;
        std::string error;
    } cases[] = {
        {{missing, missing + ".1"}, false, "no system zlib"},
        {{}, false, "no system zlib"},
        {{KOR_STUB_LACKS_PRIME}, false, "the system zlib lacks inflatePrime"},
        {{missing, KOR_STUB_V2}, false, "system zlib version 2.0.1 is not 1.x"},
        {{"libz.so.1", KOR_STUB_V2}, true, ""},
        {{missing, "libz.so.1"}, true, ""},
    };
    for (const Case& c : cases) {
        zd::Libz rec;
        zd::libz_bind(rec, c.names);
        SCOPED_TRACE(c.error);
        EXPECT_EQ(rec.ok, c.ok);
        EXPECT_EQ(rec.error, c.error);
        // A library that loads but is refused still leaves its handle in the record. With the
        // missing name followed by the 2.0.1 stub, ok is false yet module is set; it is null only
        // when no name loads.
        EXPECT_EQ(rec.module != nullptr, c.error != "no system zlib");
        if (c.ok) {
            EXPECT_EQ(rec.version, zlibVersion());
            EXPECT_NE(rec.inflatePrime, nullptr);
            // RTLD_NOLOAD loads nothing and returns the handle of an already loaded library, so
            // equality shows which candidate was bound.
            EXPECT_EQ(rec.module, dlopen("libz.so.1", RTLD_NOW | RTLD_NOLOAD)) << "the first name that loads is kept";
        } else {
            EXPECT_TRUE(rec.version.empty());
        }
        if (c.error.rfind("the system zlib lacks", 0) == 0) {
            EXPECT_EQ(rec.inflatePrime, nullptr);
            EXPECT_NE(rec.inflate, nullptr);
        }
    }
}

TEST(Binding, LinuxCandidatesAndStreamRecordSize) {
    EXPECT_EQ(zd::libz_candidates(), (std::vector<std::string>{"libz.so.1", "libz.so"}));
    EXPECT_EQ(zd::kStreamSize, static_cast<int>(sizeof(z_stream)));
}

TEST(Binding, NoLibzSwitchReadsEveryValue) {
    struct Case {
        const char* value;
        bool disabled;
    } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"00", true}, {"1", true}, {"no", true}};
    // Only unset, empty and exactly "0" leave zlib enabled. The value is not read as a number or a
    // word: "00" and "no" both disable it.
    for (const Case& c : cases) {
        EnvScope env("ORBA_NO_LIBZ", c.value);
        EXPECT_EQ(zd::libz_disabled(), c.disabled) << (c.value ? c.value : "(unset)");
    }
}

TEST(Binding, SwitchedOffBeforeFirstUseNothingIsLoaded) {
    // In a freshly started child, so that the process-wide record is unbound.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child can report only through its exit status, so the checks are folded into one
    // boolean. Decoding uses the zlib linked into the test, which leaves the codec's own record
    // untouched.
    EXPECT_EXIT(
        {
            setenv("ORBA_NO_LIBZ", "1", 1);
            Bytes in = text_like(100000, 1);
            Bytes z = compress(in, oz::Format::zlib, 6, 4, oz::Engine::automatic);
            Bytes s = compress(in, oz::Format::zlib, 6, 4, oz::Engine::system);
            const zd::Libz& rec = zd::libz();
            bool fresh = rec.module == nullptr && !rec.ok && rec.error.empty();
            bool own = z == compress(in, oz::Format::zlib, 6, 1, oz::Engine::own) && s == z;
            std::exit(fresh && own && zlib_decode(z, oz::Format::zlib) == in ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Binding, SwitchAfterBindingChoosesEngineWithoutRebinding) {
    EnvScope outer("ORBA_NO_LIBZ", nullptr);  // the suite also runs with ORBA_NO_LIBZ=1
    {
        EnvScope env("ORBA_NO_LIBZ", "0");
        EXPECT_EQ(zd::resolve_engine(oz::Engine::automatic), oz::Engine::system);
    }
    const zd::Libz& rec = zd::libz();
    ASSERT_TRUE(rec.ok) << rec.error;
    void* module = rec.module;
    Bytes in = text_like(300000, 5);
    Bytes own = compress(in, oz::Format::zlib, 6, 2, oz::Engine::own, 65536);
    Bytes sys = compress(in, oz::Format::zlib, 6, 2, oz::Engine::system, 65536);
    // If both engines gave equal bytes, the comparisons below could not tell which one ran.
    EXPECT_NE(own, sys) << "the two engines are expected to choose differently";
    {
        EnvScope env("ORBA_NO_LIBZ", "yes");
        // The switch overrides even an explicit request for the system engine.
        EXPECT_EQ(zd::resolve_engine(oz::Engine::system), oz::Engine::own);
        EXPECT_EQ(compress(in, oz::Format::zlib, 6, 2, oz::Engine::automatic, 65536), own);
    }
    {
        EnvScope env("ORBA_NO_LIBZ", nullptr);
        EXPECT_EQ(compress(in, oz::Format::zlib, 6, 2, oz::Engine::automatic, 65536), sys);
        EXPECT_EQ(zd::resolve_engine(oz::Engine::own), oz::Engine::own);
    }
    // rec is a reference to the shared record, so a rebind during the switching would show here as
    // a changed handle.
    EXPECT_EQ(rec.module, module);
    // Level 0 stores with the own engine whatever is asked.
    EXPECT_EQ(compress(in, oz::Format::zlib, 0, 2, oz::Engine::system, 65536),
              compress(in, oz::Format::zlib, 0, 2, oz::Engine::own, 65536));
}
