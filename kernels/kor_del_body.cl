// Floating-point filters of the exact orientation and in-sphere signs of the
// Delaunay kit: +1 or -1 when the double evaluation certifies the sign, 0
// when it cannot (an exact zero always reads 0). Double precision, no fused
// multiply-add, every expression left to right; the error bounds are those
// of that evaluation order.
#ifndef KOR_DEL_BODY_CL
#define KOR_DEL_BODY_CL

// Sign of det[q - p, r - p, s - p].
inline int kor_o3d_f(const double* p, const double* q, const double* r, const double* s)
{
    const double fadx = q[0] - p[0], fbdx = r[0] - p[0], fcdx = s[0] - p[0];
    const double fady = q[1] - p[1], fbdy = r[1] - p[1], fcdy = s[1] - p[1];
    const double fadz = q[2] - p[2], fbdz = r[2] - p[2], fcdz = s[2] - p[2];
    const double fbdxcdy = fbdx * fcdy * fadz;
    const double fcdxbdy = fcdx * fbdy * fadz;
    const double fcdxady = fcdx * fady * fbdz;
    const double fadxcdy = fadx * fcdy * fbdz;
    const double fadxbdy = fadx * fbdy * fcdz;
    const double fbdxady = fbdx * fady * fcdz;
    const double det = (fbdxcdy - fcdxbdy) + (fcdxady - fadxcdy) + (fadxbdy - fbdxady);
    const double eb = 7.7715611723761027e-016 * (fabs(fbdxcdy) + fabs(fcdxbdy) + fabs(fcdxady) +
                                                 fabs(fadxcdy) + fabs(fadxbdy) + fabs(fbdxady));
    return (det >= eb ? 1 : 0) - (-det >= eb ? 1 : 0);
}

// In-sphere sign of e against the sphere through a, b, c, d.
inline int kor_isp_f(const double* a, const double* b, const double* c, const double* d, const double* e)
{
    const double aex = a[0] - e[0], aey = a[1] - e[1], aez = a[2] - e[2];
    const double bex = b[0] - e[0], bey = b[1] - e[1], bez = b[2] - e[2];
    const double cex = c[0] - e[0], cey = c[1] - e[1], cez = c[2] - e[2];
    const double dex = d[0] - e[0], dey = d[1] - e[1], dez = d[2] - e[2];
    const double ab = aex * bey - bex * aey;
    const double bc = bex * cey - cex * bey;
    const double cd = cex * dey - dex * cey;
    const double da = dex * aey - aex * dey;
    const double ac = aex * cey - cex * aey;
    const double bd = bex * dey - dex * bey;
    const double abc = (aez * bc + cez * ab) - bez * ac;
    const double bcd = (bez * cd + dez * bc) - cez * bd;
    const double cda = (cez * da + aez * cd) + dez * ac;
    const double dab = (dez * ab + bez * da) + aez * bd;
    const double alift = (aex * aex + aey * aey) + aez * aez;
    const double blift = (bex * bex + bey * bey) + bez * bez;
    const double clift = (cex * cex + cey * cey) + cez * cez;
    const double dlift = (dex * dex + dey * dey) + dez * dez;
    const double det = (clift * dab - dlift * abc) + (alift * bcd - blift * cda);
    const double diff[12] = {aex, aey, aez, bex, bey, bez, cex, cey, cez, dex, dey, dez};
    double m = 0.0;
    for (int k = 0; k < 12; ++k) m = fmax(m, fabs(diff[k]));
    double eps = m * m;
    eps = eps * eps;
    eps = eps * m;
    eps = eps * 1.145750161413163e-13;
    if (det > eps) return 1;
    if (-det > eps) return -1;
    return 0;
}

#endif
