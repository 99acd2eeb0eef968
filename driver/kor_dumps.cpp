// Debug dumps. The grid dump is a JSON document serialised by the JSON
// library's BJData writer with size and type optimisation, so each
// three-key annotated array comes out as a packed N-dimensional array. The
// node dump keeps the bulk data out of the JSON: a compact header line
// ({key: [type, dims, byte offset]}) and the raw arrays after it.
//
// A dump that cannot be written does not stop the run, but it says so: at
// the start, when its file cannot be created (the dump is then dropped), and
// again should the write itself fail. Dumps go through the atomic writer:
// a failed write leaves no partial file.
#include "driver/kor_dumps.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "codec/file_io.h"
#include "pool/log.h"
#include "meshio/kor_jmesh.h"
#include "nlohmann/json.hpp"

namespace tn {

namespace {

void warn_unwritten(const char* what, const std::string& path, const char* option, const std::string& reason) {
    log_fprintf(stderr, "korvane: warning: cannot write the %s dump %s (%s); run without %s\n",
                what, path.c_str(), reason.c_str(), option);
}

// Empties path, with the warning, when no file can be created there.
void drop_unwritable(std::string& path, const char* what, const char* option) {
    if (path.empty()) return;
    const int error = output_target_error(path);
    if (error == 0) return;
    warn_unwritten(what, path, option, std::strerror(error));
    path.clear();
}

// Replaces path by the chunks through the atomic writer, so that a full
// disk never leaves a truncated dump; false, with the system's reason in
// `reason`, when any step failed.
bool write_chunks(const std::string& path, const std::vector<std::pair<const void*, size_t>>& chunks,
                  std::string& reason) {
    std::vector<ByteSpan> spans;
    for (const auto& [data, bytes] : chunks) spans.push_back({static_cast<const uint8_t*>(data), bytes});
    try {
        replace_file(path, spans, {"", ""});
        return true;
    } catch (const std::runtime_error& e) {
        // Its message is the (empty) head and the system's reason: " (reason)".
        reason = e.what();
        if (reason.size() > 3 && reason.compare(0, 2, " (") == 0 && reason.back() == ')')
            reason = reason.substr(2, reason.size() - 3);
        return false;
    }
}

// {"_ArrayType_": type, "_ArraySize_": [nz, ny, nx], "_ArrayData_": data},
// the dimensions from the grid.
nlohmann::json grid_array(const Grid& grid, const char* type, nlohmann::json data) {
    nlohmann::json a;
    a["_ArrayType_"] = type;
    a["_ArraySize_"] = nlohmann::json::array({grid.dims.nz, grid.dims.ny, grid.dims.nx});
    a["_ArrayData_"] = std::move(data);
    return a;
}

}  // namespace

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
    std::string reason;
    if (!write_chunks(path, {{bytes.data(), bytes.size()}}, reason)) warn_unwritten("grid", path, "--dump-grid", reason);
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
    std::string reason;
    bool ok = write_chunks(path, {{header.data(), header.size()},
                                  {nodes.P.data(), nodes.P.size() * sizeof(float)},
                                  {nodes.lab.data(), nodes.lab.size() * sizeof(uint16_t)},
                                  {nodes.typ.data(), nodes.typ.size()},
                                  {nodes.part.data(), nodes.part.size() * sizeof(uint16_t)}},
                           reason);
    if (!ok) warn_unwritten("node", path, "--dump-nodes", reason);
}

void drop_unwritable_dumps(PipelineOptions& options) {
    drop_unwritable(options.dump_grid_path, "grid", "--dump-grid");
    drop_unwritable(options.dump_nodes_path, "node", "--dump-nodes");
}

}  // namespace tn
