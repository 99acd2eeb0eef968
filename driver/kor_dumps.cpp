// Debug dumps. The grid dump is a JSON document serialised by the JSON
// library's BJData writer with size and type optimisation, so each
// three-key annotated array comes out as a packed N-dimensional array. The
// node dump keeps the bulk data out of the JSON: a compact header line
// ({key: [type, dims, byte offset]}) and the raw arrays after it.
//
// A dump that cannot be written does not stop the run, but it says so: at
// the start, when its file cannot be created (the dump is then dropped), and
// again should the write itself fail.
#include "driver/kor_dumps.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "pool/log.h"
#include "meshio/kor_jmesh.h"

namespace tn {

namespace {

void warn_unwritten(const char* what, const std::string& path, const char* option, int error) {
    log_fprintf(stderr, "korvane: warning: cannot write the %s dump %s (%s); run without %s\n",
                what, path.c_str(), std::strerror(error != 0 ? error : EIO), option);
}

// Empties path, with the warning, when no file can be created there.
void drop_unwritable(std::string& path, const char* what, const char* option) {
    if (path.empty()) return;
    const int error = output_target_error(path);
    if (error == 0) return;
    warn_unwritten(what, path, option, error);
    path.clear();
}

// Writes the chunks to path (replacing it); false when any step failed.
bool write_chunks(const std::string& path, const std::vector<std::pair<const void*, size_t>>& chunks) {
    errno = 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    for (const auto& [data, bytes] : chunks)
        if (bytes > 0) out.write(static_cast<const char*>(data), std::streamsize(bytes));
    out.close();
    return !out.fail();
}

}  // namespace

nlohmann::json grid_array(const Grid& grid, const char* type, nlohmann::json data) {
    nlohmann::json a;
    a["_ArrayType_"] = type;
    a["_ArraySize_"] = nlohmann::json::array({grid.dims.nz, grid.dims.ny, grid.dims.nx});
    a["_ArrayData_"] = std::move(data);
    return a;
}

void dump_grid(const std::string& path, const LabelVolume& volume, const Grid& grid) {
    const KorDims& d = grid.dims;
    nlohmann::json doc;
    nlohmann::json& head = doc["NIFTIHeader"];
    head["Dim"] = nlohmann::json::array({d.nx, d.ny, d.nz});
    head["VoxelSize"] = nlohmann::json::array({double(d.vx), double(d.vy), double(d.vz)});
    head["hmax"] = double(grid.hmax);
    head["hmin"] = double(grid.hmin);
    nlohmann::json labels = nlohmann::json::array();
    for (uint16_t v : volume.labels) labels.push_back(v);
    doc["Labels"] = grid_array(grid, "uint16", std::move(labels));
    nlohmann::json size = nlohmann::json::array();
    for (float v : grid.hvox) size.push_back(v);
    doc["Size"] = grid_array(grid, "single", std::move(size));
    nlohmann::json grade = nlohmann::json::array();
    for (uint8_t v : grid.grade) grade.push_back(v);
    doc["Grade"] = grid_array(grid, "uint8", std::move(grade));

    std::vector<uint8_t> bytes = nlohmann::json::to_bjdata(doc, true, true);
    if (!write_chunks(path, {{bytes.data(), bytes.size()}}))
        warn_unwritten("grid", path, "--dump-grid", errno);
}

std::string node_dump_header(const Nodes& nodes) {
    const auto n = static_cast<int32_t>(nodes.lab.size());
    const uint64_t p_bytes = nodes.P.size() * sizeof(float);
    const uint64_t l_bytes = nodes.lab.size() * sizeof(uint16_t);
    const uint64_t t_bytes = nodes.typ.size();
    nlohmann::json h;
    using J = nlohmann::json;
    h["P"] = J::array({"float32", J::array({n, 3}), uint64_t(0)});
    h["Label"] = J::array({"uint16", J::array({n}), p_bytes});
    h["Type"] = J::array({"uint8", J::array({n}), p_bytes + l_bytes});
    h["Partner"] = J::array({"uint16", J::array({n, 2}), p_bytes + l_bytes + t_bytes});
    return h.dump();
}

void dump_nodes(const std::string& path, const Nodes& nodes) {
    const std::string header = node_dump_header(nodes) + "\n";
    bool ok = write_chunks(path, {{header.data(), header.size()},
                                  {nodes.P.data(), nodes.P.size() * sizeof(float)},
                                  {nodes.lab.data(), nodes.lab.size() * sizeof(uint16_t)},
                                  {nodes.typ.data(), nodes.typ.size()},
                                  {nodes.part.data(), nodes.part.size() * sizeof(uint16_t)}});
    if (!ok) warn_unwritten("node", path, "--dump-nodes", errno);
}

void drop_unwritable_dumps(PipelineOptions& options) {
    drop_unwritable(options.dump_grid_path, "grid", "--dump-grid");
    drop_unwritable(options.dump_nodes_path, "node", "--dump-nodes");
}

}  // namespace tn
