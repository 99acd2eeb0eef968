// Host and device runs of the query sample (query_sample.cl) over a fixture:
// the device program text, the kernel arguments, and the host evaluation of
// the same sample and of the throughput kernels' single queries.
#pragma once

#include <string>
#include <vector>

#include "cl_harness.h"
#include "field_fixture.h"

namespace kor_test {

constexpr int kSampleOut = 24;  // floats per point of kor_sample_queries

// Points inside the grid's box grown by `margin` voxels, and label triples
// (a, b, c distinct) drawn from `labels`; fixed seed.
void sample_points(const FieldFixture& f, const std::vector<int>& labels, int n, float margin, unsigned seed,
                   std::vector<float>& pts, std::vector<int>& labs);

// The device program: the built-in bodies, then the sample and test kernels.
std::string sample_program_text();

// Arguments of every test kernel, with an output of `out_floats` floats.
std::vector<ClArg> sample_args(const FieldFixture& f, const std::vector<float>& pts, const std::vector<int>& labs,
                               float rad, size_t out_floats);

// kor_sample_queries on the host, kSampleOut floats per point.
std::vector<float> sample_host(const FieldFixture& f, const std::vector<float>& pts, const std::vector<int>& labs,
                               float rad);

// The throughput kernels' single queries on the host ("label_of",
// "psi_grad", "project1", "project2"), one float per point.
std::vector<float> single_host(const std::string& query, const FieldFixture& f, const std::vector<float>& pts,
                               const std::vector<int>& labs, float rad);

}  // namespace kor_test
