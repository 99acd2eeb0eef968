// genericPoint predicates.
#include "kit/generic_point.h"

#include "kit/detail/filters.h"

namespace tn {

int genericPoint::orient3D(const genericPoint& a, const genericPoint& b, const genericPoint& c,
                           const genericPoint& d) {
    return detail::orient3d_fast(a.xyz(), b.xyz(), c.xyz(), d.xyz());
}

}  // namespace tn
