// Scan chain and device scan of the relaxation program.
#include "device/detail/device_program.h"

namespace tn::device_detail {

// Adds one buffer of block totals per level, 512 elements to a block, until a level fits in one
// block: 300000 elements give buffers of 586, 2 and 1 totals.
void DeviceProgram::make_scan_chain(size_t count)
{
    for (size_t m = count;;) {
        const size_t c = (m + 511) / 512;
        scan_sums_.push_back(buffer(c * 4, false));
        if (m <= 512) break;
        m = c;
    }
}

void DeviceProgram::scan(cl_mem in, cl_mem out, int32_t count, size_t level)
{
    const size_t c = count > 0 ? (size_t)count : 0, blocks = (c + 511) / 512;
    cl_mem sums = scan_sums_.at(level);
    launch(kScanBlock, 256 * blocks, 256, in, out, count, sums);
    if (c <= 512) return;
    // Sums the totals in place, before kScanAdd reads them.
    scan(sums, sums, (int32_t)blocks, level + 1);
    launch(kScanAdd, roundup(c, 256), 256, out, count, sums);
}

}  // namespace tn::device_detail
