// tetgen's files as the tests and benchmarks that compare with tetgen read
// them: data lines, rows of numbers, and <stem>.node / <stem>.ele as a
// labelled tet mesh.
// Header only, with no test framework, so that bench/ includes it too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "meshio/kor_mesh.h"

namespace kor_tetgen {

// The lines of a tetgen file that carry data: comments ('#' to the end of
// the line) cut, blank lines dropped. Throws when the file cannot be opened.
inline std::vector<std::string> data_lines(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error(path.string() + ": cannot be opened");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        if (line.find_first_not_of(" \t\r") != std::string::npos) lines.push_back(line);
    }
    return lines;
}

// Every data line of a tetgen file as its numbers (comments cut, blank
// lines dropped); empty when the file cannot be opened.
inline std::vector<std::vector<double>> number_rows(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::vector<double>> rows;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line.substr(0, line.find('#')));
        std::vector<double> row;
        for (double w; words >> w;) row.push_back(w);
        if (!row.empty()) rows.push_back(row);
    }
    return rows;
}

// The row `at` of `lines` as a stream; throws naming the file when it ends
// before that row.
inline std::istringstream data_row(const std::vector<std::string>& lines, size_t at,
                                   const std::string& path) {
    if (at >= lines.size()) throw std::runtime_error(path + ": ends before row " + std::to_string(at));
    return std::istringstream(lines[at]);
}

// The mesh of <stem>.node and <stem>.ele: node ids renumbered from the
// first node's id (tetgen numbers from 0 or 1, as its input did), tets
// labelled by their first attribute (tetgen -A: the region), 1 when the
// file has none.
inline tn::Mesh read_mesh(const std::string& stem) {
    tn::Mesh mesh;
    const std::string node_path = stem + ".node", ele_path = stem + ".ele";
    const std::vector<std::string> node = data_lines(node_path);
    size_t count = 0;
    data_row(node, 0, node_path) >> count;
    long first = 0;
    for (size_t i = 0; i < count; ++i) {
        std::istringstream row = data_row(node, 1 + i, node_path);
        long id;
        double x, y, z;
        row >> id >> x >> y >> z;
        if (i == 0) first = id;
        mesh.nodes.insert(mesh.nodes.end(), {x, y, z});
    }
    const std::vector<std::string> ele = data_lines(ele_path);
    size_t tets = 0, per = 0, attrs = 0;
    data_row(ele, 0, ele_path) >> tets >> per >> attrs;
    for (size_t t = 0; t < tets; ++t) {
        std::istringstream row = data_row(ele, 1 + t, ele_path);
        long id, v;
        row >> id;
        for (int k = 0; k < 4; ++k) {
            row >> v;
            mesh.tets.push_back(int32_t(v - first));
        }
        double label = 1;
        if (attrs > 0) row >> label;
        mesh.tet_labels.push_back(int32_t(label));
    }
    return mesh;
}

}  // namespace kor_tetgen
