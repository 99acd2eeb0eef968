// Fuzz target over the STEP parser and entity model: the input is the file
// text. Every input must end in an entity table or an exception, never a
// crash, a hang, a stack overflow or an allocation the input cannot
// justify. After a parse, the unit context is read and every instance is
// asked for its point, direction, placement and unit scale, so that the
// bounded reference walks run on whatever the input links together. Built
// with clang's -fsanitize=fuzzer by run_fuzz.sh, and linked into the STEP
// tests, which replay the corpus beside this file.
#include <cstdint>
#include <exception>
#include <string>

#include "step/detail/step_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    tn::step::Model model;
    model.path = "fuzz.step";
    try {
        tn::step::parse_step_text(text, model.path, model.ents);
        tn::step::read_unit_context(model);
    } catch (const std::exception&) {
        return 0;
    }
    for (const auto& [id, ent] : model.ents) {
        tn::step::Val ref;
        ref.kind = tn::step::Val::Ref;
        ref.ref = id;
        try { (void)model.point(ref); } catch (const std::exception&) {}
        try { (void)model.direction(ref); } catch (const std::exception&) {}
        try { (void)model.placement(ref); } catch (const std::exception&) {}
        try { (void)model.unit_scale(ent, true); } catch (const std::exception&) {}
    }
    return 0;
}
