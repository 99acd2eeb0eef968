// Debug dumps: the node dump's header line and raw arrays, the grid dump as
// a BJData volume (read back by the JSON library and by an independent
// reader in Python), and a dump that cannot be written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/kor_dumps.h"
#include "pool/log.h"
#include "nlohmann/json.hpp"
#include "support/kor_test_support.h"

namespace {

// Log text gathered while capture_dump_log() is the writer. Only the test of unwritable paths
// installs it, and that test clears the string first.
std::string g_dump_log;
void capture_dump_log(const char* text) { g_dump_log += text; }

tn::Nodes two_nodes() {
    tn::Nodes n;
    n.P = {1.5f, 2, 3, -4, 5, 6.25f};
    // 65534 and the 0xFFFF entries below do not fit a signed 16-bit integer, so a reader that took
    // these arrays as signed would show up.
    n.lab = {7, 65534};
    n.typ = {1, 3};
    n.part = {2, 0xFFFF, 9, 10};
    // Filled here although the node dump does not contain it: the byte count checked in the dump
    // test has room for P, Label, Type and Partner alone.
    n.part3 = {0xFFFF, 11};
    return n;
}

// A 3 x 2 x 1 grid over a volume with labels 0..5.
struct SmallGrid {
    tn::LabelVolume volume;
    tn::Grid grid;
    SmallGrid() {
        // The three extents differ, as do the three voxel sizes below, so a swap of axes anywhere
        // between writer and reader changes the result.
        volume.nx = 3, volume.ny = 2, volume.nz = 1;
        volume.labels = {0, 1, 2, 3, 4, 5};
        grid.dims.nx = 3, grid.dims.ny = 2, grid.dims.nz = 1;
        grid.dims.vx = 0.5f, grid.dims.vy = 1.0f, grid.dims.vz = 2.0f;
        // These floats are exact in binary, which lets the tests compare them with double literals
        // for equality.
        grid.hmin = 0.75f, grid.hmax = 4.5f;
        grid.hvox = {1, 1.5f, 2, 2.5f, 3, 3.5f};
        grid.grade = {0, 10, 20, 30, 40, 255};
    }
};

// Reads the BJData subset the dumps use: scalars, strings, and containers
// with optional type and count, including N-dimensional counts.
const char* kBjdataReader = R"PY(
import struct, sys, json
def read(path):
    b = open(path, 'rb').read(); pos = [0]
    def take(n):
        s = b[pos[0]:pos[0]+n]; pos[0] += n; return s
    num = {'i':'<b','U':'<B','I':'<h','u':'<H','l':'<i','m':'<I','L':'<q','M':'<Q','d':'<f','D':'<d'}
    def value(m=None):
        m = m or take(1).decode()
        if m in num:
            f = num[m]; return struct.unpack(f, take(struct.calcsize(f)))[0]
        if m == 'S': return take(value()).decode()
        if m == 'T': return True
        if m == 'F': return False
        if m == 'Z': return None
        if m in '[{': return container(m)
        raise ValueError('marker %r at %d' % (m, pos[0]))
    def container(open_):
        t = None; count = None
        if b[pos[0]:pos[0]+1] == b'$':
            take(1); t = take(1).decode()
        if b[pos[0]:pos[0]+1] == b'#':
            take(1)
            if b[pos[0]:pos[0]+1] == b'[':
                take(1); dims = container('[')
                n = 1
                for d in dims: n *= d
                return {'dims': dims, 'data': [value(t) for _ in range(n)]}
            count = value()
        if open_ == '[':
            if count is None:
                out = []
                while b[pos[0]:pos[0]+1] != b']': out.append(value())
                take(1); return out
            return [value(t) for _ in range(count)]
        out = {}
        def key():
            return take(value()).decode()
        if count is None:
            while b[pos[0]:pos[0]+1] != b'}':
                k = key(); out[k] = value()
            take(1); return out
        for _ in range(count):
            k = key(); out[k] = value(t)
        return out
    return value()
doc = read(sys.argv[1])
h = doc['NIFTIHeader']
print(json.dumps({'keys': list(doc.keys()), 'Dim': h['Dim'], 'VoxelSize': h['VoxelSize'],
                  'hmin': h['hmin'], 'hmax': h['hmax'],
                  'Labels': doc['Labels'], 'Size': doc['Size'], 'Grade': doc['Grade']}))
)PY";

}  // namespace

TEST(NodeDump, HeaderLineThenRawArraysInOffsetOrder) {
    // With no nodes each array keeps its entry and its number of dimensions, with a leading extent
    // of 0, and all offsets are 0.
    EXPECT_EQ(tn::node_dump_header(tn::Nodes{}),
              R"({"Label":["uint16",[0],0],"P":["float32",[0,3],0],"Partner":["uint16",[0,2],0],"Type":["uint8",[0],0]})");

    kor_test::ScratchDir dir;
    const tn::Nodes n = two_nodes();
    tn::dump_nodes((dir / "n.bjd").string(), n);
    const std::string bytes = kor_test::read_file(dir / "n.bjd");
    // The keys are in alphabetical order but the data is not: P takes 2 x 12 bytes from 0, Label 2
    // x 2 from 24, Type 2 x 1 from 28 and Partner 2 x 4 from 30, ending at 38. Readers must go by
    // the offsets and not by the order of the keys.
    const std::string header =
        R"({"Label":["uint16",[2],24],"P":["float32",[2,3],0],"Partner":["uint16",[2,2],30],"Type":["uint8",[2],28]})";
    // One byte for the newline, then 12 + 2 + 1 + 4 = 19 bytes for each node, with no padding
    // between the arrays.
    ASSERT_EQ(bytes.size(), header.size() + 1 + 19 * 2);
    EXPECT_EQ(bytes.substr(0, header.size() + 1), header + "\n");

    // Reads the dump as an outside user would: split at the first newline, parse the header, then
    // take each array at its offset, counted from the byte after that newline. The binary part may
    // hold newline bytes itself, hence the limit of one split.
    const auto r = kor_test::run_python(R"PY(
import sys, json, numpy as np
raw = open(sys.argv[1], 'rb').read()
line, rest = raw.split(b'\n', 1)
h = json.loads(line)
def arr(key):
    t, dims, off = h[key]
    dt = np.dtype({'float32': '<f4', 'uint16': '<u2', 'uint8': 'u1'}[t])
    n = int(np.prod(dims))
    return np.frombuffer(rest, dt, n, off).reshape(dims).tolist()
print(json.dumps([arr('P'), arr('Label'), arr('Type'), arr('Partner')]))
)PY",
                                        {(dir / "n.bjd").string()});
    // A failed script leaves no JSON to parse, so the test stops here and shows the script's error
    // text.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out),
              nlohmann::json::parse("[[[1.5,2,3],[-4,5,6.25]],[7,65534],[1,3],[[2,65535],[9,10]]]"));
}

TEST(GridDump, BjdataVolumeReadByTheJsonLibraryAndPython) {
    SmallGrid s;
    kor_test::ScratchDir dir;
    tn::dump_grid((dir / "g.bjd").string(), s.volume, s.grid);
    const std::string bytes = kor_test::read_file(dir / "g.bjd");
    // The JSON library turns an N-dimensional typed array into an object with _ArrayType_,
    // _ArraySize_ and _ArrayData_, which is the form checked below. It calls 32-bit floats
    // "single".
    const auto doc = nlohmann::json::from_bjdata(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    EXPECT_EQ(doc["NIFTIHeader"]["Dim"], nlohmann::json::parse("[3,2,1]"));
    EXPECT_EQ(doc["NIFTIHeader"]["VoxelSize"], nlohmann::json::parse("[0.5,1.0,2.0]"));
    EXPECT_EQ(doc["NIFTIHeader"]["hmin"], 0.75);
    EXPECT_EQ(doc["NIFTIHeader"]["hmax"], 4.5);
    const struct {
        const char* key;
        const char* type;
        const char* data;
    } arrays[] = {{"Labels", "uint16", "[0,1,2,3,4,5]"},
                  {"Size", "single", "[1,1.5,2,2.5,3,3.5]"},
                  {"Grade", "uint8", "[0,10,20,30,40,255]"}};
    for (const auto& a : arrays) {
        EXPECT_EQ(doc[a.key]["_ArrayType_"], a.type) << a.key;
        // The array extents run slowest axis first, the reverse of Dim: a 3 x 2 x 1 grid is stored
        // as [1,2,3], with x varying fastest in the data.
        EXPECT_EQ(doc[a.key]["_ArraySize_"], nlohmann::json::parse("[1,2,3]")) << a.key;
        EXPECT_EQ(doc[a.key]["_ArrayData_"], nlohmann::json::parse(a.data)) << a.key;
    }

    // The second reader shares no code with the JSON library, so an error that the library makes
    // in both directions cannot hide.
    const auto r = kor_test::run_python(kBjdataReader, {(dir / "g.bjd").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto py = nlohmann::json::parse(r.out);
    // Python dictionaries keep insertion order, so this also pins the order of the keys in the
    // file.
    EXPECT_EQ(py["keys"], nlohmann::json::parse(R"(["Grade","Labels","NIFTIHeader","Size"])"));
    EXPECT_EQ(py["Dim"], nlohmann::json::parse("[3,2,1]"));
    EXPECT_EQ(py["Labels"]["dims"], nlohmann::json::parse("[1,2,3]"));
    EXPECT_EQ(py["Labels"]["data"], nlohmann::json::parse("[0,1,2,3,4,5]"));
    EXPECT_EQ(py["Size"]["data"], nlohmann::json::parse("[1,1.5,2,2.5,3,3.5]"));
    EXPECT_EQ(py["Grade"]["data"], nlohmann::json::parse("[0,10,20,30,40,255]"));
}

TEST(Dumps, UnwritablePathWarnsAndGoesOn) {
    SmallGrid s;
    kor_test::ScratchDir dir;
    // The parent directory is not created, so opening the file fails for both dumps with the same
    // system error.
    const std::string missing = (dir / "no-such-dir" / "d.bjd").string();
    g_dump_log.clear();
    tn::set_log_writer(capture_dump_log);
    tn::dump_grid(missing, s.volume, s.grid);
    tn::dump_nodes(missing, two_nodes());
    tn::set_log_writer(nullptr);
    // Both warnings must be there in this order: a failed grid dump neither throws nor stops the
    // node dump after it. Each message names the option that belongs to its own dump.
    EXPECT_EQ(g_dump_log,
              "korvane: warning: cannot write the grid dump " + missing +
                  " (No such file or directory); run without --dump-grid\n"
                  "korvane: warning: cannot write the node dump " +
                  missing + " (No such file or directory); run without --dump-nodes\n");
}
