// JNIfTI (JSON text) and BNIfTI (BJData) writers of label and probability
// volumes, in the orientation of the file they were read from, with a
// NIfTI-style header, a zlib-compressed JData array and, for the two known
// tissue class sets, a label table naming every class with a colour.
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "codec/base64.h"
#include "codec/codec.h"
#include "codec/file_io.h"
#include "volume/detail/file_io.h"
#include "volume/detail/writer_common.h"
#include "volume/jnifti_io.h"

namespace dorv {

using Json = nlohmann::ordered_json;

namespace {

// One row of a label table. Its position is the class number, since build_label_table uses the row
// index as the key.
struct ClassEntry {
    const char* label;
    const char* name;
    const char* abbrev;  // nullptr in the SPM6 set
    float rgba[4];
};

// Row order is part of the output: moving a row would attach its name and colour to another class
// number.
constexpr ClassEntry kSpm6[] = {
    {"GM", "Gray matter", nullptr, {0.7f, 0.7f, 0.7f, 1.0f}},
    {"WM", "White matter", nullptr, {0.95f, 0.95f, 0.95f, 1.0f}},
    {"CSF", "Cerebrospinal fluid", nullptr, {0.0f, 0.6f, 0.9f, 1.0f}},
    {"Bone", "Bone", nullptr, {0.9f, 0.85f, 0.55f, 1.0f}},
    {"Soft", "Soft tissue", nullptr, {0.95f, 0.75f, 0.65f, 1.0f}},
    {"Air", "Air", nullptr, {0.0f, 0.0f, 0.0f, 0.0f}},
};

// The rows match classes 0 to 17 by position. The table is chosen only for a class count of 18, so
// adding or removing a row means changing that test too.
constexpr ClassEntry kDorv18[] = {
    {"Background", "Background", "Background", {0.0f, 0.0f, 0.0f, 0.0f}},
    {"GM", "Cerebral gray matter", "GM", {0.7f, 0.7f, 0.7f, 1.0f}},
    {"WM", "Cerebral white matter", "WM", {0.95f, 0.95f, 0.95f, 1.0f}},
    {"CSF", "Cerebrospinal fluid", "CSF", {0.0f, 0.6f, 0.9f, 1.0f}},
    {"CSFv", "Ventricular cerebrospinal fluid", "CSFv", {0.0f, 0.3f, 0.7f, 1.0f}},
    {"CerebellumGM", "Cerebellar gray matter", "CerGM", {0.55f, 0.55f, 0.55f, 1.0f}},
    {"Thalamus", "Thalamus", "Thal", {0.8f, 0.4f, 0.3f, 1.0f}},
    {"Pallidum", "Globus pallidus", "Pal", {0.95f, 0.6f, 0.1f, 1.0f}},
    {"Putamen", "Putamen", "Put", {0.7f, 0.2f, 0.2f, 1.0f}},
    {"Caudate", "Caudate nucleus", "Caud", {0.95f, 0.85f, 0.2f, 1.0f}},
    {"Accumbens", "Nucleus accumbens", "Accu", {0.55f, 0.35f, 0.2f, 1.0f}},
    {"Amygdala", "Amygdala", "Amyg", {0.45f, 0.85f, 0.45f, 1.0f}},
    {"Hippocampus", "Hippocampus", "Hippo", {0.15f, 0.55f, 0.2f, 1.0f}},
    {"Dura", "Dura mater", "Dura", {0.7f, 0.6f, 0.4f, 1.0f}},
    {"Vascular", "Blood vessels", "Vascular", {0.8f, 0.05f, 0.05f, 1.0f}},
    {"Skull", "Skull", "Skull", {0.9f, 0.85f, 0.55f, 1.0f}},
    {"Head", "Extracranial soft tissue", "Head", {0.95f, 0.75f, 0.65f, 1.0f}},
    {"Anomalies", "Anomalies", "Anomalies", {1.0f, 0.0f, 1.0f, 1.0f}},
};

// Any other set and count gives an empty object, which write_document takes as a sign to leave the
// table out. SPM6 lists its six classes even when nclasses differs.
Json build_label_table(ClassSet set, int nclasses) {
    const ClassEntry* table = nullptr;
    size_t n = 0;
    if (set == ClassSet::SPM6) {
        table = kSpm6;
        n = std::size(kSpm6);
    } else if (set == ClassSet::DORV18 && nclasses == 18) {
        table = kDorv18;
        n = std::size(kDorv18);
    }
    Json out = Json::object();
    for (size_t i = 0; i < n; ++i) {
        const ClassEntry& e = table[i];
        Json entry = Json::object();
        entry["Label"] = e.label;
        entry["Name"] = e.name;
        if (e.abbrev) entry["DORVLabel"] = e.abbrev;
        entry["RGBA"] = Json::array();
        // Widening float to double is exact, so the text shows the float's true value: 0.7f is
        // written as about 0.69999998808 and not as 0.7.
        for (float c : e.rgba) entry["RGBA"].push_back(static_cast<double>(c));
        // The ordered JSON type keeps insertion order, so "10" follows "9" and is not sorted next
        // to "1".
        out[std::to_string(i)] = std::move(entry);
    }
    return out;
}

Json build_header(const NiftiImage& image, const std::vector<int64_t>& dims) {
    Json h = Json::object();
    h["NIIHeaderSize"] = 348;
    h["Dim"] = dims;
    Json aff = Json::array();
    // Three rows are enough, as affine_field supplies 0 0 0 1 for the last. This is the matrix of
    // the file that was read, not the canonical one, to match the voxel order written.
    for (int r = 0; r < 3; ++r) {
        Json row = Json::array();
        for (int c = 0; c < 4; ++c) row.push_back(static_cast<double>(image.src_affine[4 * r + c]));
        aff.push_back(std::move(row));
    }
    h["Affine"] = std::move(aff);
    Json vs = Json::array();
    // Taken from the columns of src_affine because image.voxel_size is in canonical axis order,
    // which differs from the file's when perm is not the identity.
    for (int k = 0; k < 3; ++k)
        vs.push_back(static_cast<double>(detail::column_length(image.src_affine, k)));
    h["VoxelSize"] = std::move(vs);
    // Rank stands for the kind of volume: four axes mean float probabilities, three mean uint8
    // labels. The type name the caller gives write_document has to agree with this.
    h["DataType"] = dims.size() == 4 ? "single" : "uint8";
    h["BitDepth"] = dims.size() == 4 ? 32 : 8;
    return h;
}

void write_jnifti_root(const std::string& path, const Json& doc, bool binary) {
    std::vector<uint8_t> bytes;
    if (binary) {
        // The two flags put counts and element types ahead of containers; the library allows the
        // second only together with the first.
        bytes = Json::to_bjdata(doc, true, true);
    } else {
        // An indent of -1 writes a single line. The strict handler throws on text that is not
        // valid UTF-8, and since the bytes are complete before replace_file is called, such an
        // error leaves the target untouched.
        const std::string text = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
        bytes.assign(text.begin(), text.end());
    }
    tn::replace_file(path, {{bytes.data(), bytes.size()}},
                     {"failed to open " + path + " for writing", "failed to write " + path});
}

// Assembles and writes the document around `payload` (row-major elements).
void write_document(const std::string& path, const NiftiImage& image,
                    const std::vector<int64_t>& dims, const char* type,
                    const std::vector<uint8_t>& payload, uint64_t nelem, bool shuffled,
                    bool binary, const Json& table) {
    Json doc = Json::object();
    doc["NIFTIHeader"] = build_header(image, dims);
    if (!table.empty()) doc["NIFTIHeader"]["_DataInfo_"] = Json{{"LabelTable", table}};
    // The payload must already be in its final byte order, shuffled if asked, because nothing
    // rearranges it after this.
    const std::vector<uint8_t> packed =
        parflate::detail::deflate(payload.data(), payload.size(), orbasu::zlib::Format::zlib, 6);
    Json nd = Json::object();
    nd["_ArrayType_"] = type;
    nd["_ArraySize_"] = dims;
    nd["_ArrayZipType_"] = "zlib";
    // Counts elements, not bytes: a 2 x 3 x 4 float volume gives [1, 24], though its payload is 96
    // bytes long.
    nd["_ArrayZipSize_"] = Json::array({1, nelem});
    // 4 is the width of a "single" element. The label writer passes false, its elements being one
    // byte wide.
    if (shuffled) nd["_ArrayShuffle_"] = 4;
    // BJData can carry raw bytes. JSON text cannot, so there the payload goes through base64,
    // which turns each 3 bytes into 4 characters.
    if (binary)
        nd["_ArrayZipData_"] = Json::binary(packed);
    else
        nd["_ArrayZipData_"] = orbasu::zlib::detail::base64_encode(packed.data(), packed.size());
    doc["NIFTIData"] = std::move(nd);
    write_jnifti_root(path, doc, binary);
}

// Returns true for the binary form. The match is exact, so "JNII" or ".jnii" is refused.
bool parse_format(const std::string& format, const char* who) {
    if (format == "jnii") return false;
    if (format == "bnii") return true;
    throw std::runtime_error(std::string(who) + ": format must be 'jnii' or 'bnii' (got '" +
                             format + "')");
}

}  // namespace

void save_jnifti_labels(const std::string& path, const NiftiImage& image,
                        const unsigned char* labels, const std::string& format, ClassSet set,
                        int nclasses) {
    const bool binary = parse_format(format, "save_jnifti_labels");
    // The 32767 limit is off because the counts are stored as plain JSON integers, not as 16-bit
    // fields. The check must precede voxel_count and the allocations sized by it.
    detail::check_writer_geometry(image, "save_jnifti_labels", false);
    const Dims3& n = image.src_dims;
    const uint64_t nvox = detail::voxel_count(image);
    std::vector<uint8_t> file_order(nvox);
    copy_reorient_from_canonical(labels, image.dims[0], image.dims[1], image.dims[2], n[0], n[1],
                                 n[2], image.perm, detail::file_signs(image), file_order.data());
    // Row-major over (nx, ny, nz): element (x, y, z) is number (x*ny + y)*nz + z.
    std::vector<uint8_t> payload(nvox);
    // Turns x-fastest order into z-fastest order, the reverse of row_to_col_major in the reader.
    // For (2, 3, 4), voxel (1, 0, 0) moves from position 1 to (1 * 3 + 0) * 4 + 0 = 12.
    for (int64_t z = 0; z < n[2]; ++z)
        for (int64_t y = 0; y < n[1]; ++y)
            for (int64_t x = 0; x < n[0]; ++x)
                payload[static_cast<size_t>((x * n[1] + y) * n[2] + z)] =
                    file_order[static_cast<size_t>(x + n[0] * (y + n[1] * z))];
    write_document(path, image, {n[0], n[1], n[2]}, "uint8", payload, nvox, false, binary,
                   build_label_table(set, nclasses));
}

void save_jnifti_tpm(const std::string& path, const NiftiImage& image, const float* data,
                     long long count, const std::string& format, ClassSet set, bool shuffle) {
    const bool binary = parse_format(format, "save_jnifti_tpm");
    detail::check_writer_geometry(image, "save_jnifti_tpm", false);
    // Tested before the cast to unsigned below, where a negative count would become huge. Zero is
    // allowed and gives an empty payload.
    if (count < 0) throw std::runtime_error("save_jnifti_tpm: negative volume count");
    const Dims3& n = image.src_dims;
    const uint64_t nvox = detail::voxel_count(image);
    const auto nc = static_cast<uint64_t>(count);
    const uint64_t nelem = nvox * nc;
    std::vector<float> elems(nelem);
    std::vector<float> file_order(nvox);
    const Axes3 sign = detail::file_signs(image);
    // The input holds whole volumes one after another, while the output interleaves them. Axis
    // order aside, two volumes a0 a1 a2 and b0 b1 b2 become a0 b0 a1 b1 a2 b2. file_order is
    // reused for each volume.
    for (uint64_t c = 0; c < nc; ++c) {
        copy_reorient_from_canonical(data + c * nvox, image.dims[0], image.dims[1],
                                     image.dims[2], n[0], n[1], n[2], image.perm, sign,
                                     file_order.data());
        // Element (x, y, z, c) is number ((x*ny + y)*nz + z)*count + c.
        for (int64_t z = 0; z < n[2]; ++z)
            for (int64_t y = 0; y < n[1]; ++y)
                for (int64_t x = 0; x < n[0]; ++x)
                    elems[static_cast<size_t>(((x * n[1] + y) * n[2] + z) *
                                                  static_cast<int64_t>(nc) +
                                              static_cast<int64_t>(c))] =
                        file_order[static_cast<size_t>(x + n[0] * (y + n[1] * z))];
    }
    std::vector<uint8_t> payload(4 * nelem);
    if (shuffle) {
        // Plane k holds byte k of every element, in element order.
        for (uint64_t i = 0; i < nelem; ++i) {
            uint8_t b[4];
            std::memcpy(b, &elems[i], 4);
            // With 3 elements, the bytes of element 1 go to positions 1, 4, 7 and 10. Bytes of
            // like significance end up side by side, which usually helps deflate.
            for (int k = 0; k < 4; ++k) payload[static_cast<uint64_t>(k) * nelem + i] = b[k];
        }
    } else if (nelem > 0) {
        // Skipped when there are no elements, since data() of an empty vector may be null and
        // memcpy does not allow null even for zero bytes.
        std::memcpy(payload.data(), elems.data(), 4 * nelem);
    }
    // The volume count comes last in the shape because it varies fastest. It also serves as the
    // class count that selects the label table.
    write_document(path, image, {n[0], n[1], n[2], static_cast<int64_t>(count)}, "single",
                   payload, nelem, shuffle, binary, build_label_table(set, static_cast<int>(count)));
}

}  // namespace dorv
