// Helpers of the probability-map tests: options as the reference script
// reads them, the first error of a call, and the rule for missing data.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "volume/kor_tpm.h"

namespace tpm_test {

// The settings a case of tpm_reference.py reads.
inline nlohmann::json case_json(const tn::TpmOptions& o) {
    nlohmann::json j;
    j["map"] = o.map;
    j["exterior"] = o.exterior;
    j["sigma"] = o.sigma;
    j["thresh"] = o.thresh;
    j["label_thresh"] = o.label_thresh;
    j["fill_holes"] = o.fill_holes;
    j["fields"] = o.fields;
    j["pairs"] = nlohmann::json::array();
    for (const auto& p : o.pairs) j["pairs"].push_back({int(p[0]), int(p[1]), p[2]});
    j["gaps"] = nlohmann::json::array();
    for (const auto& g : o.gaps) j["gaps"].push_back({g.a, g.b, g.c, g.d});
    return j;
}

inline std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace tpm_test

#include "volume/jnifti_io.h"

namespace tpm_test {

// The writers' geometry for a map kept in its file's orientation.
inline dorv::NiftiImage file_grid(const tn::Tpm& t) {
    dorv::NiftiImage img;
    img.dims = {t.nz, t.ny, t.nx};
    img.src_dims = {t.nx, t.ny, t.nz};
    for (int i = 0; i < 16; ++i) img.src_affine[i] = static_cast<float>(t.affine[i]);
    return img;
}

}  // namespace tpm_test
