#!/usr/bin/python3
"""The interior solve of a moving inflation run by scipy: the weighted
Laplace system of the free tet-mesh nodes, (D - W) y = b, as a scipy CSR
matrix, solved by scipy.sparse.linalg.cg with a Jacobi preconditioner
(1 / D), one solve per coordinate from the same start. korvane stops when
r . z <= 1e-10 b . D^-1 b for every coordinate; scipy stops on
|r| <= tol |b|, here tol = 1e-5 (the square root of korvane's tolerance).
Usage: interior_scipy.py STEM   (STEM.row.i64 .col.i32 .w.f64 .diag.f64
.rhs.f64 .start.f64, as bench_inflate writes them)
Prints: seconds peak_MiB iterations (processor time of the three solves,
the whole process's peak, the iterations summed over the coordinates)."""
import inspect
import resource
import sys
import time

import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as spla


def main():
    stem = sys.argv[1]
    row = np.fromfile(stem + ".row.i64", np.int64)
    col = np.fromfile(stem + ".col.i32", np.int32)
    w = np.fromfile(stem + ".w.f64", np.float64)
    d = np.fromfile(stem + ".diag.f64", np.float64)
    b = np.fromfile(stem + ".rhs.f64", np.float64).reshape(-1, 3)
    y0 = np.fromfile(stem + ".start.f64", np.float64).reshape(-1, 3)
    n = d.size
    A = (sp.diags(d) - sp.csr_matrix((w, col, row), shape=(n, n))).tocsr()
    inv = 1.0 / d
    M = spla.LinearOperator((n, n), matvec=lambda x: inv * x.ravel())
    rtol = "rtol" if "rtol" in inspect.signature(spla.cg).parameters else "tol"
    iters = 0

    def count(_):
        nonlocal iters
        iters += 1

    t0 = time.process_time()
    for c in range(3):
        _, info = spla.cg(A, b[:, c], x0=y0[:, c].copy(), M=M, maxiter=2000, callback=count, **{rtol: 1e-5})
        if info < 0:
            sys.exit(1)
    t = time.process_time() - t0
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(f"{t:.6f} {peak:.1f} {iters}")


if __name__ == "__main__":
    main()
