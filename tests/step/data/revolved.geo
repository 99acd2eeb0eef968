// A profile revolved by 270 degrees and a disc with a hole extruded, written as STEP.
SetFactory("OpenCASCADE");
Point(1) = {5, 0, 0}; Point(2) = {9, 0, 0}; Point(3) = {9, 0, 4}; Point(4) = {6, 0, 6};
Line(1) = {1, 2}; Line(2) = {2, 3}; Line(3) = {3, 4}; Line(4) = {4, 1};
Curve Loop(1) = {1, 2, 3, 4};
Plane Surface(1) = {1};
Extrude {{0, 0, 1}, {0, 0, 0}, 3*Pi/2} { Surface{1}; }
Disk(10) = {30, 0, 0, 6};
Disk(11) = {30, 0, 0, 2};
BooleanDifference{ Surface{10}; Delete; }{ Surface{11}; Delete; }
Extrude {0, 0, 5} { Surface{10}; }
