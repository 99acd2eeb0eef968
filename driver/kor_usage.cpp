// The usage text. Entries are two blanks, the option head, blanks up to
// column 20 (two after a head of 17 characters or more), and the
// description; continuation lines are indented by 19 blanks. Modes are
// listed under --mode at 21 blanks, names padded to 9, continuations at 30.
#include <cstdio>
#include <string>
#include <vector>

#include "driver/kor_args.h"
#include "driver/kor_version.h"
#include "shapes/kor_shapes.h"

namespace tn {

namespace {

// Builds the command-line help as one string and prints it to standard error. Two constant tables
// hold the words, one for options and one for modes. usage_text walks the option table from top to
// bottom and turns each entry into padded lines. At the --mode entry it inserts the whole mode
// table, and after the last option it appends the names given by shape_names(). Blanks are worked
// out while printing, so the tables carry no leading blanks or newlines. The tables are text
// alone: a new row changes what is printed and nothing else.
struct Entry {
    const char* head;               // "" for a line without a head
    // An entry with a head needs at least one string here, since usage_text takes front() without
    // a check. Nothing wraps long text, so each string is one printed line and has to be broken by
    // hand.
    std::vector<const char*> text;  // first line, then continuation lines
    // Moves the first line only; continuation lines stay at kColumn whatever is set here. 0
    // selects the rule by head length. For example, --inflate-dist K has 16 characters and would
    // start its description at 19; the value 21 lines it up with the 17-character --inflate-iters
    // N before it.
    int column = 0;                 // description column (0-based) when not the usual
};

// One row of the list printed below --mode. It has no column field, because the names share one
// indent and one width.
struct ModeEntry {
    const char* name;
    // Needs at least one string, as the first is read with front(); the others become continuation
    // lines under the description.
    std::vector<const char*> text;
};

// The order of the rows is the order in which the modes are printed. The strings are literals, so
// the stored pointers stay valid for the whole run.
const std::vector<ModeEntry>& modes() {
    // Built once, on the first call, and kept until the program ends, so handing out a reference
    // is sound and repeated calls copy nothing.
    static const std::vector<ModeEntry> m = {
        {"mesh", {"a volume -> labelled tets (--faces: + the region surfaces)"}},
        {"surface",
         {"a volume -> only its region / exterior surfaces (MeshTri: v1 v2 v3",
          "inner outer label); fast: the surface nodes alone are tessellated"}},
        {"points",
         {"a volume -> the relaxed nodes, before tessellation (MeshNode +",
          "NodeLabel, NodeType, NodePartner)"}},
        {"check",
         {"-i a mesh or surface (.jmsh .bmsh .off .stl .poly .step ..) -> a report: quality,",
          "inverted / flat tets, open and non-manifold edges, self-intersections;",
          "exit code 3 when it finds problems"}},
        {"optimize",
         {"-i a labelled tet mesh (.jmsh .bmsh) -> the same regions, better",
          "tets (flips, collapses, Steiner points, moves; -q, --maxvol)"}},
        {"inflate",
         {"-i a labelled tet mesh or surface (.jmsh .bmsh) + --inflate SETS ->",
          "the inflated surfaces (-o or --inflate-out)"}},
        {"tessellate",
         {"-i points (.xyz [x y z label], .off, .jmsh) -> their Delaunay tets",
          "(with --image or --shape: labelled from the volume)"}},
        {"cdt",
         {"-i closed, non-self-intersecting surfaces (.jmsh .bmsh .off .stl; a TetGen",
          ".poly / .smesh; a STEP model; shapes .json) -> tets that keep the",
          "surfaces exactly (constrained Delaunay)"}},
        {"remesh",
         {"-i closed surfaces (.jmsh .off .stl .step ..; may self-intersect, overlap or be",
          "nested) -> rasterized and meshed as a volume: labelled tets"}},
        {"repair",
         {"as remesh, writing the region surfaces: clean, closed, no",
          "self-intersections"}},
        {"convert",
         {"-i any file the modes above read (a mesh, a surface, a PLC, a CAD",
          "model, points) -> the same written as JMesh (-o)"}},
    };
    return m;
}

// Rows print in this order, so related options stay together only if they are adjacent here. A row
// with an empty head continues the subject of the rows around it, as the one on 4-D input does
// before the --tpm options.
const std::vector<Entry>& entries() {
    // Initialized on first use like the mode table. Rows without a third value get column 0 from
    // the member's default, which means the usual placement.
    static const std::vector<Entry> e = {
        {"-o FILE", {"output mesh (.jmsh text / .bmsh binary)"}},
        {"--mode M", {"what to run and write (default mesh):"}},
        {"--faces", {"mesh / tessellate: also write the region surfaces (MeshTri) with the tets"}},
        {"--exact-tess",
         {"surface / repair: tessellate every node and run the quality stages (the",
          "default tessellates the surface nodes only)"}},
        {"--cdt-fill H",
         {"--mode cdt: interior points on a lattice of spacing H inside the regions",
          "(default -1: automatic; 0: none)"}},
        {"--step-tol MM",
         {"a STEP input (.step .stp): the chord tolerance of its tessellation",
          "(default 0: 0.0005 x the model's size)"}},
        {"--step-angle DEG",
         {"a STEP input: the max turn of a segment / between triangles (default 15)"}},
        {"--raster-voxel V",
         {"remesh / repair: the raster spacing (default: the smaller of --size / 3",
          "and a size the surfaces' extent allows; 0 = automatic)"}},
        {"--manifold",
         {"no pinched edges: where two parts of a region touch only along an",
          "edge, tets are relabelled or removed"}},
        {"--nest L1,L2,..",
         {"(implies --manifold) labels outermost first, e.g. 3,4,5 (CSF GM WM): at",
          "the end, pockets of an inner label cut off from it are merged"}},
        {"--overlap RULE",
         {"who owns a volume two regions claim -- surfaces that cross (cdt / remesh /",
          "repair; default nest) and shape objects (default overwrite): overwrite",
          "nest split max min union cells order:L1,L2,.."}},
        {"--auto-labels M",
         {"unlabelled surfaces: cell (default: each enclosed cell a region, outermost",
          "first) or depth (the nesting depth is the label)"}},
        {"--shape FILE.json",
         {"shape constructs (PHX Shapes: Grid Box Sphere Cylinder ..; JMesh Shape* /",
          "CSG*), or a built-in shape NAME (below) with --dim N (default 96)"}},
        {"--shape-clip 0|1", {"shape constructs: cut the objects to the first (default 1)"}},
        {"--shape-gap F",
         {"shape constructs: two objects' facing surfaces closer than about F/2 x",
          "the element size are kept apart (default 0.5)"}},
        {"--image FILE", {"--mode tessellate: the volume the nodes came from (or --shape NAME)"}},
        {"--opt-rounds N", {"--mode optimize: rounds of the optimiser (default 3)"}},
        {"--inflate SETS",
         {"after the mesh / surfaces are made, also write an inflated copy (as",
          "JGIFTI surfaces): sets [name=]L1+L2..[@L|@R][-E..][^S] joined by ,",
          "or the presets white, pial, gm"}},
        {"--inflate-out F", {"the inflated mesh (default <output>_inflated.<ext>)"}},
        {"--inflate-iters N", {"smoothing steps (default 6)"}},
        {"--inflate-dist K", {"weight of the tangential edge relaxation, 0 = none (default 0.5)"},
         21},
        {"--inflate-relax N", {"its passes after each step (default 10)"}},
        {"--inflate-keep K",
         {"what each closed surface keeps: area, volume or auto (area for",
          "open ones; default auto)"},
         21},
        {"--inflate-substep N", {"steps between the tet mesh's moves (default 1)"}},
        {"--inflate-move-mesh",
         {"the tets move with the surfaces (a moving mesh, experimental:",
          "folded tets are unfolded)"}},
        {"--inflate-surf-only", {"only the surfaces inflate (the default)"}},
        {"--inflate-orig 0|1",
         {"also write each surface before inflating (pre-smoothed, as",
          "<name>_orig; default 1)"}},
        {"--inflate-tau T",
         {"> 0: implicit steps, (I + T L) X = X_old, each smoothing over",
          "about sqrt(T) rings (default 50); 0: explicit Laplacian steps"},
         21},
        {"--inflate-sulc-tau T",
         {"implicit: sulc against the surface smoothed this far (sum",
          "of the steps' taus; default 150)"}},
        {"--inflate-cot 0|1",
         {"the implicit steps' weights: 0 uniform (the triangles even out:",
          "default), 1 cotangent (the shape's own metric)"}},
        {"--inflate-cot-finish N",
         {"surfaces alone: N small cotangent steps at the end, the",
          "triangles keep their shapes (default 2)"}},
        {"--inflate-finish N",
         {"surfaces alone: N Taubin passes at the end, the small cones and",
          "folds smoothed away (default 10)"}},
        {"--inflate-presmooth N",
         {"Taubin passes on the surface first (FreeSurfer's smoothwm;",
          "default 10)"}},
        {"--inflate-sulc fs|ref",
         {"sulc: fs, each step's move along the normal summed (as",
          "FreeSurfer; default), or ref, the distance to a smoothed reference"}},
        {"--inflate-sulc-hp N",
         {"sulc high-passed: minus its mean over ~N rings (default 0 = off)"}},
        {"--inflate-curv-avg N",
         {"curv (the mean curvature) averaged over N rings (default 10)"}},
        {"--inflate-avg N",
         {"each step's displacement averaged N times over the surface",
          "(default 0)"},
         21},
        {"--size MM", {"default element size (default 3 x voxel)"}},
        {"--hmin MM", {"smallest element size (default size/3)"}},
        {"--hmax MM", {"largest element size (default size)"}},
        {"--K K", {"elements per radian of curvature (default 3)"}},
        {"--grad G", {"sizing gradient limit (default 0.3)"}},
        {"--sigma S", {"indicator smoothing (voxels, default 1; remesh 0.5)"}},
        {"--sigma-thin S",
         {"interface smoothing in thin layers (< 2-4 voxels; default 0.35, 0 = off)"}},
        {"--surf-smooth N",
         {"volume-preserving smoothing of the region surfaces after the tessellation,",
          "N passes (default 0 = off)"}},
        {"--surf-smooth-method M",
         {"laplacianhc (the default, an HC smoothing), lowpass (Taubin) or laplacian"}},
        {"--surf-smooth-alpha A", {"the step (default 0.5; HC: the pull to the original nodes)"},
         26},
        {"--surf-smooth-beta B", {"HC's correction weight (default 0.5)"}, 26},
        {"--thick B", {"thin layers: h <= local thickness / B (0 = off)"}},
        {"--thin-floor V", {"smallest thin-layer size, voxels (default 0.5)"}},
        {"--preserve M",
         {"keep each voxel's own label on top of the smoothed fields",
          "by a margin M (default 0 = off)"}},
        {"--nseed N", {"coarse seeding levels (default 8)"}},
        {"--iters N", {"max relaxation iterations (default 500; remesh 60)"}},
        {"--fscale F", {"rest length / h (default 1.2)"}},
        {"--fsurf F", {"rest length / h between interface nodes (default 1.0)"}},
        {"--dt T", {"Jacobi relaxation factor, and FIRE's first step (default 0.5)"}},
        {"--snap S", {"interior nodes within S*h of an interface join it (default 0.5)"}},
        {"--relax M",
         {"relaxation step: fire (default; inertial, adaptive time step, FIRE,",
          "Bitzek et al. 2006) or jacobi (damped steps along the force)"}},
        {"--fire-dtmax X", {"FIRE: largest time step, X times the first (default 2)"}},
        {"--dptol T",
         {"stop relaxing when 99% of the nodes move < T h per step (default",
          "0.002)"}},
        {"--thin B",
         {"seed thinning: before relaxing, drop each seed that has a kept one",
          "closer than B x its spacing (default 0 = off)"}},
        {"--lsize L:H,..", {"per-label element size (mm), e.g. 1:4,2:3 (default --size)"}},
        {"--isize H|L:H|A:B:H,..",
         {"element size (mm) at interfaces only: every interface,",
          "every interface of label L, or the A|B interface (-1 = any label)"}},
        {"--thresholds T1,T2,..",
         {"gray-scale input: label = number of thresholds <= intensity;",
          "thresholds in the order given"}},
        {"--gray-sigma S", {"Gaussian pre-smoothing of the gray-scale input (voxels)"}},
        {"",
         {"a 4-D input (.jnii/.bnii/.nii[.gz]) is a tissue-probability map (TPM): the labels",
          "are the argmax of the class probabilities (exterior pockets filled)"}},
        {"--tpm-exterior C,..",
         {"exterior channels (0-based; default: the ones named",
          "as exterior or background in the map)"}},
        {"--tpm-map L0,L1,..", {"label of each channel (0 = exterior; shared = summed)"}},
        {"--tpm-spm6", {"merge the 18 dorvize classes to SPM6 (GM WM CSF Bone Soft)"}},
        {"--tpm-sigma S", {"Gaussian smoothing of the probabilities (voxels, default 0)"}},
        {"--tpm-thresh T|L:T,..",
         {"per-label threshold (default 0.5 = the argmax): label =",
          "L where p_L >= T; T alone for every tissue label"}},
        {"--tpm-pair A:B:T,..",
         {"label A's threshold against label B only (e.g. 1:13:0.3: gray",
          "matter wins against label 13 from p = 0.3)"}},
        {"--tpm-gap A:B:C[+C..]:D,..",
         {"a layer of label B at least D mm thick between",
          "label A and the labels C"}},
        {"--tpm-fields",
         {"interfaces from the probabilities (smoothed p_a = p_b) instead",
          "of from the labels"}},
        {"--tpm-holes",
         {"keep the enclosed exterior pockets (default: filled with the",
          "nearest tissue)"}},
        {"--gpu [N]", {"relax on OpenCL device N (default: the first GPU)"}},
        {"--jseed C", {"junction-line seeds, one per C x spacing cell (default 0.8, 0 = off)"}},
        {"--no-corners", {"no fixed nodes where >= 4 labels meet"}},
        {"--full-paths",
         {"paths in full in the mesh header's flags (_DataInfo_.CommandFlags;",
          "default: file names only; -i and -o are never recorded)"}},
        {"--trap M",
         {"boundary trapping: smooth (sub-voxel interface, default) or",
          "voxel (nodes on the voxel faces; Jacobi steps)"}},
        {"-q Q",
         {"max radius-edge ratio (TetGen -q; default 2.0, 0 = off):",
          "circumcentres are inserted where it is exceeded"}},
        {"--maxvol V",
         {"--mode cdt / optimize: largest tet volume (mm^3; TetGen -a): larger",
          "tets are refined (default 0 = no limit)"}},
        {"--opt 0|1", {"sliver repair: 3-2/2-3 flips, collapses, Steiner points (default 1)"}},
        {"--smooth N", {"quality-guarded ODT passes over the interior nodes (default 5; remesh 1)"}},
        {"--repair N", {"max restricted-Delaunay repair rounds (default 6)"}},
        {"--dump-grid F", {"write labels / h / grade to a BJData .bnii (debug)"}},
        {"--dump-nodes F", {"write the relaxed nodes (+label, type) to BJData (debug)"}},
        {"-v", {"progress"}},
        {"--version", {"print the version"}},
    };
    return e;
}

// Counted from 0, so a description starts at the twentieth character. The two leading blanks and a
// 16-character head take 18 places and leave one blank; a longer head cannot reach this column.
constexpr int kColumn = 19;      // 0-based description column
// Two places right of kColumn, which sets the mode names in from the description of --mode.
constexpr int kModeIndent = 21;
// Counts the gap as well as the name: the 8 letters of optimize leave one blank, and descriptions
// start at 21 + 9 = 30.
constexpr int kModeWidth = 9;

// Writes a whole line, newline included, whose text starts at a fixed indent. It serves headless
// entries and continuation lines; first lines are put together in usage_text because their padding
// depends on the head. The indent must not be negative, since the cast to size_t would make it a
// huge count.
void append_line(std::string& out, int indent, const char* text) {
    out.append(size_t(indent), ' ');
    out += text;
    out += '\n';
}

}  // namespace

// Returns the complete text, ending in a newline, and prints nothing itself. The program name must
// be a valid C string; it is inserted as given, without shortening a path.
std::string usage_text(const char* program) {
    std::string out = "korvane ";
    out += kKorvaneVersion;
    out += " -- GPU particle (truss) multi-label tetrahedral mesher\n";
    out += "usage: ";
    out += program;
    out += " (-i volume.{nii,nii.gz,jnii,bnii} | -i shapes.json | --shape NAME [--dim N]) "
           "[options]\n";
    // Each pass adds one entry: the head with its padding, the first line of text, then the
    // continuation lines.
    for (const Entry& e : entries()) {
        const std::string head = e.head;
        // Without a head there is nothing to pad, so every line of the entry goes at indent 2,
        // where the heads start, and the column field is not looked at.
        if (head.empty()) {
            for (const char* line : e.text) append_line(out, 2, line);
            continue;
        }
        // The two blanks belong to this string so that its size is the current column, which the
        // padding below subtracts from the target.
        std::string first = "  " + head;
        // Three cases, in this order. An explicit column wins: --surf-smooth-alpha A fills 23
        // places, and 26 - 23 gives 3 blanks. A head of 17 or more gets 2 blanks wherever that
        // ends: --inflate-iters N fills 19 and its text starts at 21. Otherwise the text starts at
        // kColumn: -o FILE fills 9, so 10 blanks follow. The sizes are cast to int so that a
        // difference below zero stays negative instead of wrapping.
        int pad = e.column > 0 ? e.column - int(first.size())
                               : (head.size() >= 17 ? 2 : kColumn - int(first.size()));
        // Matters when an explicit column lies at or before the end of the head; the usual rule
        // gives at least 1. It keeps head and text apart and keeps a negative value out of the
        // size_t cast.
        if (pad < 1) pad = 1;
        first.append(size_t(pad), ' ');
        out += first;
        out += e.text.front();
        out += '\n';
        // Starts at 1 because the first line is already out. The indent is kColumn even when a
        // long head or an explicit column pushed the first line further right.
        for (size_t k = 1; k < e.text.size(); ++k) append_line(out, kColumn, e.text[k]);
        // Compares the whole head, placeholder included. If the table's head is reworded without
        // changing this string, the list of modes silently drops out of the help.
        if (head == "--mode M") {
            for (const ModeEntry& m : modes()) {
                std::string line(size_t(kModeIndent), ' ');
                line += m.name;
                // Signed on purpose of the next test: tessellate has 10 letters, so this becomes 9
                // - 10 = -1.
                const int mpad = kModeWidth - int(std::string(m.name).size());
                // At least one blank follows the name. mesh gets 5 and its text starts at 30;
                // tessellate gets 1 and its text starts at 32, while its continuation line still
                // sits at 30.
                line.append(size_t(mpad < 1 ? 1 : mpad), ' ');
                out += line;
                out += m.text.front();
                out += '\n';
                for (size_t k = 1; k < m.text.size(); ++k)
                    append_line(out, kModeIndent + kModeWidth, m.text[k]);
            }
        }
    }
    // The names come from shape_names() at run time, so this list follows that function and needs
    // no row in the tables.
    out += "shapes:";
    // The blank goes before each name, which separates the first from the colon and leaves none at
    // the end of the line.
    for (const std::string& name : shape_names()) {
        out += ' ';
        out += name;
    }
    out += '\n';
    return out;
}

// Prints and returns; ending the program or choosing an exit code is up to the caller.
void usage(const char* program) {
    const std::string text = usage_text(program);
    // fputs takes the text literally. As a printf format it would break, because the descriptions
    // contain a percent sign ("99% of the nodes"). Using stderr keeps the help out of anything
    // piped from standard output.
    std::fputs(text.c_str(), stderr);
}

}  // namespace tn
