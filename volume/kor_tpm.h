// Tissue-probability maps: the map record, the conversion settings and the
// parsers of their text forms (--tpm-thresh, --tpm-pair, --tpm-gap) and
// numeric form, the map test and reader, and the conversion to labels. The
// command line fills one settings record; the run driver copies it into its
// pipeline options before the input is read.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tn {

struct LabelVolume;

// The voxel edges accepted, mm, of images and of the surfaces' raster:
// beyond them the sizing grid and the node counts run out of range (a
// pixdim of 1e30 spun the tessellation).
inline constexpr double kMinVoxelEdge = 1e-6, kMaxVoxelEdge = 1e6;

// A 4-D map on the file's own grid: one probability channel per tissue.
struct Tpm {
    std::vector<float> prob;         // nchan blocks of nx*ny*nz values, x fastest in a block
    int32_t nchan = 0;               // channels
    int32_t nx = 0, ny = 0, nz = 0;  // voxels along the file's axes
    std::array<double, 3> voxel_size{1, 1, 1};  // mm
    std::array<double, 16> affine{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};  // row-major voxel -> world mm
    std::vector<std::string> names;  // one per channel; empty = unnamed
};

struct TpmOptions {
    // A layer of label b at least d mm thick between label a and the labels c.
    struct Gap {
        int32_t a = 0;           // the label that gives up voxels
        int32_t b = 0;           // the label of the layer
        std::vector<int32_t> c;  // the labels the layer separates a from
        float d = 0;             // layer thickness, mm; > 0
    };

    std::vector<int32_t> map;        // label of each channel; empty = derived from the names
    std::vector<int32_t> exterior;   // 0-based exterior channels; empty = chosen by name
    bool spm6 = false;               // merge the 18 head/brain classes into the SPM6 labels
    float sigma = 0;                 // Gaussian smoothing of the probabilities, voxels; <= 0 none
    bool fill_holes = true;          // fill enclosed exterior pockets with the nearest tissue
    bool fields = false;             // keep per-label probability fields for the interfaces
    std::vector<float> label_thresh; // threshold of label L at index L (0..65534); 0 = unset
    float thresh = 0;                // threshold of every tissue label without its own; 0 = unset
    std::vector<std::array<float, 3>> pairs;  // (a, b, t): label a's threshold t against b only
    std::vector<Gap> gaps;           // gap layers
};

// Cuts text at every sep: n separators give n + 1 items, empty ones
// included (an empty text gives one empty item). Shared by the option
// parsers of the command line.
std::vector<std::string> split_list(const std::string& text, char sep);

// Appends the "A:B:T,.." items to options.pairs (empty items skipped).
// Throws std::runtime_error "tpm pair: bad item '...' ..." on a bad item; the
// items before it stay applied.
void parse_tpm_pair(const std::string& text, TpmOptions& options);

// "T" sets options.thresh, "L:T" sets options.label_thresh[L]; items cut at
// ",". Throws std::runtime_error "tpm thresh: ..." on the first bad item.
void parse_tpm_thresh(const std::string& text, TpmOptions& options);

// One value sets options.thresh; an even count is (label, threshold) pairs.
// Throws std::runtime_error "tpm thresh: ...".
void set_tpm_thresh(const std::vector<double>& values, TpmOptions& options);

// Appends the "A:B:C[+C..]:D,.." items to options.gaps (empty items
// skipped). Throws std::runtime_error "tpm gap: bad item '...' ...".
void parse_tpm_gap(const std::string& text, TpmOptions& options);

// Whether the image at path is a 4-D map with at least 2 channels, by its
// ending (any letter case): .jnii (first "Dim" of the first 64 KiB), .nii /
// .nii.gz (dim[0] and dim[4]), .bnii (at most the first MiB and the tail
// behind the payload). Never throws: anything unreadable is no map.
bool is_tpm_file(const std::string& path);

// The size an image's header gives, read without its data (a NIfTI-1 file's first bytes, a gzip file's first
// decoded bytes, a JNIfTI / BNIfTI document without its voxels): what loading it will take can be told before
// a small compressed file is inflated to gigabytes.
struct ImageExtent {
    int64_t dims[3] = {0, 0, 0};  // dim[1..3]
    uint64_t volumes = 1;         // dim[4..dim[0]] multiplied, each at least 1
    uint32_t element_bytes = 0;   // bitpix / 8
    uint64_t voxels() const { return uint64_t(dims[0]) * uint64_t(dims[1]) * uint64_t(dims[2]); }
};

// Fills `out` from the header of a .nii / .nii.gz file, or from the sizes of a .jnii / .bnii document
// ("NIFTIData" "_ArraySize_", else "NIFTIHeader" "Dim"; its "_ArrayType_" elements), any letter case. False,
// `out` untouched, for other endings and for headers that cannot be read this way (too short, not NIfTI-1,
// negative or fractional counts, a gzip stream whose first MiB does not decode to a header, a document that
// does not parse); the reader then names the fault. Never throws.
bool read_image_extent(const std::string& path, ImageExtent& out);

// Thrown by load_tpm for an image that is no 4-D map ("not a 4-D TPM"): a
// fault of the file, named by the caller like any other.
struct NotATpm : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads a map from .jnii, .bnii, .nii or .nii.gz on the file's own grid (no
// reorientation). Throws std::runtime_error with the complete message,
// NotATpm "not a 4-D TPM" among them.
Tpm load_tpm(const std::string& path);

// Refuses a map read from path whose values are not probabilities: a NaN or
// infinite value, or values outside 0..1 (beyond rounding) unless every
// value is a whole number 0..255 (a byte-coded map). A time series or other
// 4-D image fails here instead of becoming one tissue per volume. Throws
// std::runtime_error naming the path.
void check_probabilities(const Tpm& tpm, const std::string& path);

// Turns the map into labels on its own grid: merged channels, smoothing,
// exterior complement, thresholds and pair rules, argmax (ties to the lower
// label), pocket filling, deep-exterior clearing, soft volumes, gap layers.
// Overwrites volume; stores the number of filled exterior voxels into
// *filled when given. Returns the label of each channel. Prints the gap
// lines, and the "[tpmt]" phase times when KOR_TPM_TIMING is set, on stderr.
// Throws std::runtime_error "apply_tpm: ..." / "tpm ...".
std::vector<int> apply_tpm(const Tpm& tpm, const TpmOptions& options, LabelVolume& volume,
                           unsigned long long* filled);

}  // namespace tn
