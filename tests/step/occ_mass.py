#!/usr/bin/env python3
"""Prints OCC's exact mass properties of each solid of a STEP file, through
gmsh's OpenCASCADE kernel: one line per solid, in import order,
"volume area xmin ymin zmin xmax ymax zmax" (mm, mm^2, mm^3)."""
import sys

import gmsh

gmsh.initialize(readConfigFiles=False)
gmsh.option.setNumber("General.Terminal", 0)
gmsh.option.setNumber("Geometry.OCCScaling", 1)
tags = gmsh.model.occ.importShapes(sys.argv[1], highestDimOnly=True)
gmsh.model.occ.synchronize()
for dim, tag in tags:
    if dim != 3:
        continue
    volume = gmsh.model.occ.getMass(3, tag)
    area = sum(gmsh.model.occ.getMass(2, t) for d, t in gmsh.model.getBoundary([(3, tag)], oriented=False))
    box = gmsh.model.getBoundingBox(3, tag)
    print(volume, area, *box)
gmsh.finalize()
