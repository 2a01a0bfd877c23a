// Fused kernel source generation: one OpenCL program for a group of
// pixel-wise nodes. Each member's kernel text becomes an inline function
// (its interface macros rebound), and one kernel "kmain" reads every
// external image once per kind of read, calls the members in order passing
// values from one to the next, and writes the last member's value. Also the
// fused launch.
#include <deque>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "gpgpu/DriverOps.h"
#include "ip/core/Filter.h"
#include "ip/core/Fusion.h"
#include "ip/core/GpuProgram.h"
#include "ip/core/IdentifierShortener.h"
#include "ip/core/KernelMacros.h"

namespace VQ::IP {

namespace {

using Graph = KernelNameShortener::Graph;

// Joins with an underscore, so T("tmp", 0) is "tmp_0". Member names carry the position counted
// from 0, external images theirs counted from 1.
std::string T(const std::string& x, size_t n) { return x + "_" + std::to_string(n); }
std::string B(int k) { return "bounds" + std::to_string(k); }

// Simplify and the comparisons in computeDomain match formulas as plain text, and their patterns
// hold no blanks. A formula written "intersect(bounds1, bounds2)" would slip past them.
std::string WithoutBlanks(const std::string& s)
{
    std::string out;
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            out += c;
    return out;
}

// The search goes on behind the inserted text, so a replacement that contains the pattern is not
// replaced again and the loop ends. from must not be empty.
bool ReplaceAll(std::string& s, const std::string& from, const std::string& to)
{
    bool any = false;
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) {
        s.replace(p, from.size(), to);
        any = true;
    }
    return any;
}

// After every run of 78 characters that more characters follow, a
// backslash and a line feed.
std::string Wrap78(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i += 78) {
        out += s.substr(i, 78);
        // A text of 156 characters gets one break, after the first 78; the second run ends the
        // text and gets none.
        if (i + 78 < s.size())
            out += "\\\n";
    }
    return out;
}

// The bounds formula rewritten to a fixed point by the rule table; d holds
// the domain texts of the inputs (d[0] for bounds1), n their count.
std::string Simplify(std::string f, const std::vector<std::string>& d, const std::string& inf)
{
    const size_t n = d.size();
    // k counts from 1 as the formula names do, and an input the member does not have gives an
    // empty text. The callers below test n first, so that empty text does not take part in a
    // comparison.
    auto dom = [&](int k) { return static_cast<size_t>(k) <= n ? d[static_cast<size_t>(k - 1)] : std::string(); };
    struct Rule {
        bool applies;
        std::string pattern, replacement;
    };
    // The order of the table is the priority: after a replacement the search starts again at the
    // first rule. Entries whose condition does not hold stay in the table with applies unset.
    std::vector<Rule> rules;
    for (const char* op : {"intersect", "extend"})
        for (int k = 1; k <= 3; ++k)
            rules.push_back({true, std::string(op) + "(" + B(k) + "," + B(k) + ")", B(k)});
    // The order rules 1-6 list: the three intersects, then the three extends.
    auto same = [&](int a, int b, int to, bool when) {
        for (const std::string& p : {"intersect(" + B(a) + "," + B(b) + ")", "intersect(" + B(b) + "," + B(a) + ")",
                                      "extend(" + B(a) + "," + B(b) + ")", "extend(" + B(b) + "," + B(a) + ")"})
            rules.push_back({when, p, B(to)});
    };
    // Two inputs count as the same rectangle when their domain texts are equal. The lower number
    // stays, so a formula tends towards bounds1, which computeDomain can hand on without a
    // variable.
    same(1, 2, 1, n >= 2 && dom(1) == dom(2));
    same(1, 3, 1, n >= 3 && dom(1) == dom(3));
    same(2, 3, 2, n >= 3 && dom(2) == dom(3));
    // An infinite input k: intersect gives the other, extend gives k.
    auto infinite = [&](int k, bool when) {
        // The partner is named before or after k in the formula, so both orders get a rule. With k
        // = 3 and o = 2, "extend(bounds2,bounds3)" becomes bounds3 and
        // "intersect(bounds2,bounds3)" becomes bounds2.
        for (int o = 1; o <= 3; ++o) {
            if (o == k)
                continue;
            const int a = std::min(k, o), b = std::max(k, o);
            rules.push_back({when, "intersect(" + B(a) + "," + B(b) + ")", B(o)});
            rules.push_back({when, "intersect(" + B(b) + "," + B(a) + ")", B(o)});
            rules.push_back({when, "extend(" + B(a) + "," + B(b) + ")", B(k)});
            rules.push_back({when, "extend(" + B(b) + "," + B(a) + ")", B(k)});
        }
    };
    infinite(1, n >= 1 && dom(1) == inf);
    infinite(2, n >= 2 && dom(2) == inf);
    infinite(3, n >= 3 && dom(3) == inf);
    // Ends because a replacement is shorter than what it replaces. With an infinite third input,
    // "intersect(bounds1,extend(bounds2,bounds3))" first becomes "intersect(bounds1,bounds3)", and
    // the next pass makes "bounds1" of it.
    for (bool changed = true; changed;) {
        changed = false;
        for (const Rule& r : rules) {
            if (r.applies && ReplaceAll(f, r.pattern, r.replacement)) {
                changed = true;
                break;
            }
        }
    }
    return f;
}

// A member's own inputs: the group node's are its fused inputs while its
// input list holds the group's externals.
const std::vector<FilterPtr>& OwnInputs(const FilterBase& m, const FilterBase& group)
{
    return &m == &group ? group.fusedInputs : m.inputs;
}

// A member's launch values, trailing ends removed, named after the member.
void MemberParams(FilterBase& m, size_t i, std::vector<KernelParam>& list, std::deque<std::string>& names)
{
    std::vector<KernelParam> own;
    m.KernelParams(own);
    // Only what comes before a member's first end is its list.
    size_t count = 0;
    // An entry with neither name nor kind is the end. One without a name but with a kind stays in
    // the list, though it gets no argument in the kernel text.
    while (count < own.size() && (own[count].name || own[count].kind != 0))
        ++count;
    for (size_t k = 0; k < count; ++k) {
        KernelParam p = own[k];
        if (p.name) {
            // The parameter keeps a bare pointer to this string. A deque leaves its elements in
            // place when it grows, where a vector could move them, and names has to live as long
            // as list is used.
            names.push_back(T(p.name, i));
            p.name = names.back().c_str();
        }
        list.push_back(p);
    }
}

const char* TypeOfKind(int32_t kind)
{
    // The names _DF3 and _DI3 are typedefs that the generated prologue writes. A kind outside the
    // table gives null, and the kernel head then declares no argument for it.
    switch (kind) {
    case 1: return "float";
    case 2: return "float2";
    case 3: return "_DF3";
    case 4: return "float4";
    case 5: return "int";
    case 6: return "int2";
    case 7: return "_DI3";
    case 8: return "int4";
    default: return nullptr;
    }
}

// The OpenCL name of the channel type images of format f hold on the device.
const char* ChannelTypeName(const PixelFormat& f)
{
    switch (f.type) {
    case PixelFormat::kS8: return "CLK_SNORM_INT8";
    case PixelFormat::kU16: return "CLK_UNORM_INT16";
    case PixelFormat::kS16: return "CLK_SNORM_INT16";
    case PixelFormat::kHalf: return "CLK_HALF_FLOAT";
    case PixelFormat::kFloat: return "CLK_FLOAT";
    default: return "CLK_UNORM_INT8";
    }
}

std::vector<FilterPtr> Members(const FilterBase& group)
{
    // The group holds its members weakly, and one that is gone is left out. Positions in this list
    // become part of the generated names, so generating the source and launching it must see the
    // same members in the same order.
    std::vector<FilterPtr> members;
    for (const auto& w : group.fusedNodes)
        if (FilterPtr m = w.lock())
            members.push_back(m);
    return members;
}

} // namespace

// Looks the program up by key first and writes text only on a miss. The member functions go to
// text and the parts of kmain to strings of their own, which are joined at the end. The early
// returns leave no error behind; CollectFusedParams throws when there is no program to launch.
void FilterBase::GenerateFusedSource(Host& host, GPGPUContext* context, const PixelFormat& format)
{
    // The table is checked before it is asked anything.
    if (!context || !context->ops || !context->ops->GetInfo)
        return;
    if (context->Info(VQ::GPGPU::kInfoDefinesInOptions) <= 0)
        return;
    // Member texts that name VQ_FUSED_TYPE are given the channel type of the
    // device images (they hand on values as a store would leave them), and
    // the program is kept apart per type.
    const char* fusedType = nullptr;
    // One member that names the macro is enough, as the define is written once for the whole
    // program. Defines are prepared before the text is searched, since the name may stand in them.
    for (const FilterPtr& m : Members(*this)) {
        VQ::IP::ProgramSource d = m->ProgramSource(&host, context, format);
        d.PrepareDefines(context);
        if (!d.IsEmpty() && d.Text().find("VQ_FUSED_TYPE") != std::string::npos) {
            fusedType = ChannelTypeName(format);
            break;
        }
    }
    // With float images the key ends in "_CLK_FLOAT", so a program compiled for one channel type
    // is not found for another. Without the macro one program serves the formats.
    const std::string key = fusedType ? programKey + "_" + fusedType : programKey;
    if (context->FindProgram(program, key, false))
        return;
    // Tested after the lookup, so a program that is found is used whatever this flag says; it only
    // stops a new one from being written.
    if (!context->gpuEnabled)
        return;
    if (!((context->Info(VQ::GPGPU::kInfoDefinesInOptions) > 0 && context->Info(VQ::GPGPU::kInfoFuseAny) > 0) ||
          context->Info(VQ::GPGPU::kInfo1052) > 0))
        return;

    const std::vector<FilterPtr> members = Members(*this);
    const std::vector<FilterPtr>& externals = inputs;
    // The walk over the members finds out late which domains and reads it needs. Their
    // declarations are collected apart from the calls, so that they can be put in front of them.
    std::string text, kernel, domainDecls, readDecls, body;
    std::set<std::string> emitted, kernelKeys;
    // The text that stands for a node's rectangle: an expression on an external image, the
    // infinite rectangle, or a variable. The texts are compared with each other, so equal
    // rectangles should be spelled alike.
    std::map<FilterBase*, std::string> domain;
    std::map<std::string, std::string> temporaries;
    Graph decl;
    std::string TAB = "\t", NL = "\n";
    bool obfuscated = false, convert = false;
    bool plainSampler = false, clampSampler = false, clampHelper = false, intersectHelper = false,
         extendHelper = false;
    int mode = 0;
    bool firstKernel = true;
    KernelNameShortener sh;

    // Captures the flag by reference: once a member in the loop below raises it, later names are
    // mapped accordingly. A name goes through M first and the shortener second.
    auto M = [&](const std::string& x) { return context->MapIdentifier(x, obfuscated); };
    auto S = [&](const std::string& x) { return sh.Shorten(x, false); };
    auto G = [&](const std::string& x) { return sh.Shorten(x, true); };
    // Joins texts in order: the parts of a braced list are evaluated left to
    // right, so short names are handed out in the order they are written.
    auto J = [](std::initializer_list<std::string> parts) {
        std::string out;
        for (const std::string& p : parts)
            out += p;
        return out;
    };

    // Members.
    for (const FilterPtr& m : members) {
        VQ::IP::ProgramSource d = m->ProgramSource(&host, context, format);
        // The question is put to a copy, before the defines are prepared, and no longer asked once
        // a member has said yes: the compact form then holds for the rest of the program.
        if (!obfuscated) {
            VQ::IP::ProgramSource whole(d);
            const std::string& all = whole.Text();
            if (context->Info(VQ::GPGPU::kInfoIsObfuscated, const_cast<char*>(all.c_str())) > 0) {
                obfuscated = true;
                // Kernel and helper text then run on without line breaks and are wrapped at the
                // end. Preprocessor lines below keep a literal line feed, as a directive needs its
                // own line.
                TAB.clear();
                NL.clear();
            }
        }
        // One such member switches this on for the whole program; it is handed to BuildGpuProgram
        // at the end.
        if (m->IsPointwise() || context->scaleValues)
            convert = true;
        d.PrepareDefines(context);
        if (d.HasChunks()) {
            std::vector<std::string> chunks;
            for (auto it = d.chunks.begin(); it != d.chunks.end(); ++it)
                chunks.push_back(*it);
            // The last chunk holds the kernel, those before it are headers. Headers are told apart
            // by their text, so two members with the same header bring it in once.
            for (size_t c = 0; c < chunks.size(); ++c) {
                if (c + 1 < chunks.size()) {
                    // A member's shared header binds the interface macros
                    // for a stand-alone kernel: the bindings are that mode
                    // from here on.
                    if (emitted.insert(chunks[c]).second) {
                        text += SwitchKernelMacroMode(0, mode, obfuscated, context);
                        text += chunks[c];
                    }
                    continue;
                }
                // The kernel chunk becomes one function per member key:
                // members of different keys may share one program text.
                if (!kernelKeys.insert(IdentifierSafe(m->ProgramKey())).second)
                    continue;
                // Done once, ahead of the first member function, so that the functions see FUSED
                // defined. The source is emptied on a copy, which leaves the chunk list taken
                // above as it was.
                if (firstKernel) {
                    firstKernel = false;
                    VQ::IP::ProgramSource whole(d);
                    whole.source.clear();
                    sh.ImportDefines(whole.Text());
                    text += "#define " + M("FUSED") + " 1\n\n";
                }
                text += IncludeMemberKernel(*m, host, context, format, chunks[c], obfuscated, mode);
            }
        } else {
            // A member without chunks gives its text in one piece. An empty one ends the
            // generation here, before anything is built.
            if (d.IsEmpty())
                throw VQ::Exception("getProgramTextGPGPU", "Unimplemented.");
            text += d.Text();
        }
    }

    // Prologue.
    text += SwitchKernelMacroMode(0, mode, obfuscated, context);
    // If a member's text left this name behind as a macro, the kernel's own name would be
    // replaced. An #undef of a name that is not defined is allowed.
    text += "#undef " + M("kmain") + "\n";
    // OpenCL C has three-component vectors from 1.1 on; before that four components stand in. Both
    // take the space of four, so the launch values need no second layout.
    text += "#if defined(__CL_VERSION_1_1__) && (__OPENCL_VERSION__ >= __CL_VERSION_1_1__)\n";
    text += J({S("typedef"), " ", S("float3"), " _DF3;\n"});
    text += J({S("typedef"), " ", S("int3"), " _DI3;\n#else\n"});
    text += J({S("typedef"), " ", S("float4"), " _DF3;\n"});
    text += J({S("typedef"), " ", S("int4"), " _DI3;\n#endif\n"});

    // Kernel head.
    sh.enabled = obfuscated;
    // The argument order is fixed here: target, external images from src_1 on, then the named
    // values in member order. CollectFusedParams lists the values in that order too, so a change
    // here needs the same change there.
    kernel += J({S("kernel"), " ", S("void"), (obfuscated ? " " : NL), S(M("kmain")), "(", S(M("CHECK_ARG")), "()", NL, TAB, S(M("WRITE_IMAGE_ARG")), "(", S(M("dstImage")), ")"});
    for (size_t j = 1; j <= externals.size(); ++j)
        kernel += J({",", NL, TAB, S(M("READ_IMAGE_ARG")), "(", S(M(T("src", j))), ")"});
    std::vector<KernelParam> params;
    std::deque<std::string> paramNames;
    for (size_t i = 0; i < members.size(); ++i)
        MemberParams(*members[i], i, params, paramNames);
    for (const KernelParam& p : params)
        if (p.name)
            if (const char* type = TypeOfKind(p.kind))
                kernel += J({",", NL, TAB, S("const"), " ", S(type), " ", S(M(p.name))});
    kernel += ")" + NL + "{" + NL;
    kernel += J({TAB, S(M("GLOBAL_POS_DECL")), ";", NL});
    kernel += J({TAB, S(M("GLOBAL_POS_CHECK")), "(", S(M("dstImage")), ");", NL});

    // Domains of the externals and the infinite rectangle.
    for (size_t j = 1; j <= externals.size(); ++j)
        domain[externals[j - 1].get()] = J({G(M("_IMAGE_BOUNDS")), "(", S(M(T("src", j))), ")"});
    // This name is also the mark of an infinite domain: Simplify and the clamp test compare domain
    // texts with it.
    const std::string INF = G(M("infinite"));
    // The lowest int is written as a subtraction because 2147483648 does not fit an int before the
    // minus is applied. The declaration waits in the graph and reaches the kernel when a clamped
    // read needs it.
    decl[INF] = {J({TAB, S("int4"), " ", INF, "=(", S("int4"), ")",
                    "(-2147483647-1,-2147483647-1,2147483647,2147483647)", ";", NL}),
                 {},
                 false};

    // Tells a value computed inside the group, read from its tmp variable, from an image that has
    // to be sampled.
    std::map<FilterBase*, size_t> memberIndex;
    for (size_t i = 0; i < members.size(); ++i)
        memberIndex[members[i].get()] = i;
    // Counts from 1 to match src_1. An input that is neither member nor external throws, since no
    // name could be written for it.
    auto externalIndex = [&](FilterBase* q) -> size_t {
        for (size_t g = 0; g < externals.size(); ++g)
            if (externals[g].get() == q)
                return g + 1;
        throw VQ::Exception("GPU", "a fused member reads an image outside its group");
    };

    // Reads the domains of the member's inputs, so producers must come before their consumers in
    // the member list. The result is a text already in use where possible, and a new variable only
    // when the rectangle has to be computed.
    auto computeDomain = [&](FilterBase& m, size_t i) {
        const std::vector<FilterPtr>& own = OwnInputs(m, *this);
        std::vector<std::string> d;
        for (const FilterPtr& in : own)
            d.push_back(domain[in.get()]);
        const std::string f = Simplify(WithoutBlanks(m.BoundsExpression()), d, INF);
        bool allSame = !d.empty();
        for (const std::string& x : d)
            allSame = allSame && x == d[0];
        // One input alone, or several with equal texts, hand on the first text without a variable.
        // The later tests do the same for a formula that was reduced to another single input.
        if (!d.empty() && (allSame || f == "bounds1")) {
            domain[&m] = d[0];
            return;
        }
        if (f == "bounds2" && d.size() >= 2) {
            domain[&m] = d[1];
            return;
        }
        if (f == "bounds3" && d.size() >= 3) {
            domain[&m] = d[2];
            return;
        }
        std::string r = f;
        // In the compact form the function names are replaced as well; the search for the helpers
        // further down looks for these same names.
        if (obfuscated) {
            ReplaceAll(r, "intersect", G(M("intersect")));
            ReplaceAll(r, "extend", G(M("extend")));
            ReplaceAll(r, "infinite", INF);
        } else {
            ReplaceAll(r, "infinite", INF);
        }
        for (size_t k = 1; k <= d.size(); ++k)
            ReplaceAll(r, B(static_cast<int>(k)), d[k - 1]);
        // Members with the same expression share the variable of the first one, which also makes
        // their domain texts equal and spares a clamp between them.
        if (auto t = temporaries.find(r); t != temporaries.end()) {
            domain[&m] = t->second;
            return;
        }
        if (r == INF) {
            domain[&m] = INF;
            return;
        }
        // For member 2 with "intersect(bounds1,bounds2)" over two external images, and names left
        // as they are, this declares int4
        // tmpDoD_2=intersect(_IMAGE_BOUNDS(src_1),_IMAGE_BOUNDS(src_2)).
        const std::string V = G(M(T("tmpDoD", i)));
        decl[V] = {J({TAB, S("int4"), " ", V, "=", r, ";", NL}), {}, false};
        temporaries[r] = V;
        domain[&m] = V;
        // The edge goes into both graphs: decl gives the declarations inside the kernel, sh.graph
        // the definitions of the short names they use.
        auto depend = [&](const std::string& x) {
            KernelNameShortener::AddDependency(decl, V, x);
            KernelNameShortener::AddDependency(sh.graph, V, x);
        };
        if (f.find("infinite") != std::string::npos)
            depend(INF);
        for (size_t k = 1; k <= own.size(); ++k)
            if (f.find(B(static_cast<int>(k))) != std::string::npos)
                if (auto mi = memberIndex.find(own[k - 1].get()); mi != memberIndex.end())
                    depend(G(M(T("tmpDoD", mi->second))));
        // The helpers are functions in front of the kernel and not declarations in it, so this
        // edge goes into the shortener's graph alone.
        if (f.find("extend") != std::string::npos)
            KernelNameShortener::AddDependency(sh.graph, V, G(M("extend")));
        if (f.find("intersect") != std::string::npos)
            KernelNameShortener::AddDependency(sh.graph, V, G(M("intersect")));
    };

    // Read variables, one per external, kind of read and clamping.
    std::map<std::tuple<FilterBase*, int, bool>, std::string> reads;
    std::set<FilterBase*> declared;
    // Remembers the kind of read that came first for an image and clamping; that one keeps the
    // plain variable name.
    std::map<std::pair<FilterBase*, bool>, int> firstAccess;

    for (size_t i = 0; i < members.size(); ++i) {
        FilterBase& m = *members[i];
        // A member that fuses returns its value, kept in tmp_i for later members. One that does
        // not is given the target image and the position and writes for itself, so it has neither
        // variable nor domain.
        const bool fuses = m.CanFuseIntoConsumer(context);
        if (fuses) {
            computeDomain(m, i);
            body += J({TAB, S("float4"), " ", S(M(T("tmp", i))), "="});
        }
        body += J({S(M(IdentifierSafe(m.ProgramKey()))), "(", S(M("CHECK_ARGS")), "()"});
        if (fuses)
            body += J({S(M("_WRITE_IMAGE_ARGS_F")), "(", S(M("dstImage")), ")"});
        else
            body += J({S(M("IMAGE_ARGS")), "(", S(M("dstImage")), "),", S(M("_GLOBAL_POS_ARGS_F"))});
        const std::string mine = fuses ? domain[&m] : std::string();
        const std::vector<FilterPtr>& own = OwnInputs(m, *this);
        for (size_t j = 0; j < own.size(); ++j) {
            FilterBase* q = own[j].get();
            body += ",";
            // Such a member samples for itself and gets the image, not a value. Its input must be
            // an external: externalIndex throws for a member.
            if (!m.CanAbsorbInputs(context)) {
                body += J({S(M("IMAGE_ARGS")), "(", S(M(T("src", externalIndex(q)))), ")"});
                continue;
            }
            const std::string& dq = domain[q];
            // Outside its own domain an input has to read as zero. The test is left out where both
            // domains have the same text, where the input is infinite, or where the member says
            // this input needs none.
            const bool clamp = dq != mine && dq != INF && m.InputMayBeEmpty(static_cast<int>(j));
            if (auto mi = memberIndex.find(q); mi != memberIndex.end()) {
                const std::string tmp = S(M(T("tmp", mi->second)));
                if (!clamp) {
                    body += tmp;
                    continue;
                }
                const std::string bounds = G(M("_IMAGE_BOUNDS"));
                // The position counts from the target's corner, the domain does not, so the corner
                // is added first. With a target starting at (100,50), position (3,4) becomes
                // (103,54); against a domain (0,0,100,200) x lies outside and the value is zero.
                body += J({S(M("clamp_image")), "(", S(M("_GLOBAL_POS_ARGS_F")), "+", bounds, "(", S(M("dstImage")), ")", ".xy,", dq, ",", tmp, ")"});
                // Domain variables are declared only for a clamp that names them. The declarations
                // brought in here also tell which helper functions the program needs.
                const std::string added = KernelNameShortener::Closure(decl, dq);
                domainDecls += added;
                sh.definitions += sh.Closure(dq) + sh.Closure(bounds);
                clampHelper = true;
                if (added.find(G(M("intersect")) + "(") != std::string::npos)
                    intersectHelper = true;
                if (added.find(G(M("extend")) + "(") != std::string::npos)
                    extendHelper = true;
                continue;
            }
            const size_t g = externalIndex(q);
            // The image and position declarations are written once per external, however many
            // variables are read from it.
            if (declared.insert(q).second) {
                readDecls += J({TAB, S(M("READ_IMAGE_DECL")), "(", S(M(T("src", g))), ",", S(M("dstImage")), ");", NL});
                readDecls += J({TAB, S(M("READ_IMAGE_POS_DECL")), "(", S(M(T("src", g))), ",", S(M(T("pos", g))), ");", NL});
            }
            // Keyed by the access this member asks for: members reading one
            // image raw and converted each get their own variable.
            const int access = m.InputAccess(static_cast<int>(j));
            const auto key = std::make_tuple(q, access, clamp);
            auto found = reads.find(key);
            if (found == reads.end()) {
                // If image 1 is read with access 2 first and with access 0 later, the variables
                // are src_tmp_1 and src_tmp_1_a0. Without the suffix the second declaration would
                // clash with the first.
                std::string name = T(clamp ? "src_clamp_tmp" : "src_tmp", g);
                auto first = firstAccess.emplace(std::make_pair(q, clamp), access).first;
                if (first->second != access)
                    name += "_a" + std::to_string(access);
                const char* R = access == 0 ? "read_imagef_raw_BOUNDS"
                                : access == 1 ? "read_imagef_flt_BOUNDS"
                                              : "read_imagef_BOUNDS";
                const std::string sampler = clamp ? "READ_IMAGE_SAMPLER_CLAMP_NAME" : "READ_IMAGE_SAMPLER_NAME";
                readDecls += J({TAB, S("float4"), " ", S(M(name)), "=", S(M(R)), "(", S(M(T("src", g))), ",", S(M(sampler)), ",", S(M(T("pos", g))), ");", NL});
                (clamp ? clampSampler : plainSampler) = true;
                found = reads.emplace(key, S(M(name))).first;
            }
            body += found->second;
        }
        // Built again with the same position i, so the names equal those declared in the kernel
        // head. The strings live until the end of this round, after they have been copied into
        // body.
        std::vector<KernelParam> own2;
        std::deque<std::string> names2;
        MemberParams(m, i, own2, names2);
        for (const KernelParam& p : own2) {
            if (p.name) {
                body += ',';
                body += S(M(p.name));
            }
        }
        body += ");" + NL;
    }

    // Epilogue.
    if (plainSampler)
        kernel += J({TAB, S(M("READ_IMAGE_SAMPLER")), ";", NL});
    if (clampSampler)
        kernel += J({TAB, S(M("READ_IMAGE_SAMPLER_CLAMP")), ";", NL});
    // The order matters: samplers stand before the reads that use them, and domains and reads
    // before the calls that take them as arguments.
    kernel += domainDecls + readDecls + body;
    // When the last member returns its value, nothing has been written yet, and the kernel stores
    // it here. The access index -1 asks for the kind of write instead of an input's kind of read.
    // Otherwise the last call has written the target itself.
    if (CanFuseIntoConsumer(context)) {
        const int a = InputAccess(-1);
        const char* W = a == 0 ? "write_imagef_raw_BOUNDS" : a == 1 ? "write_imagef_flt_BOUNDS" : "write_imagef_BOUNDS";
        kernel += J({TAB, S(M(W)), "(", S(M("dstImage")), ",", S(M("GLOBAL_POS_DECL_NAME")), ",", S(M(T("tmp", members.size() - 1))), ");", NL});
    }
    kernel += "}\n";

    // Helpers, written before the definition text so that the names they
    // shorten are defined ahead of them.
    std::string helpers;
    const std::string A = S(M("a")), Bv = S(M("b")), C = S(M("c"));
    // The lower corner belongs to the rectangle, the upper one does not: with (0,0,100,100), x =
    // 99 keeps the value and x = 100 gives zero.
    if (clampHelper)
        helpers += J({S("inline"), " ", S("float4"), " ", S(M("clamp_image")), "(", S("int2"), " ", A, ",", S("int4"), " ", Bv, ",", S("float4"), " ", C, "){", S("return"), " ", S("all"), "(", A, ">=", Bv, ".xy&&", A, "<", Bv, ".zw)?", C, ":(", S("float4"), ")(0.f);}", NL});
    // Disjoint rectangles give crossed corners: (0,0,10,10) and (20,0,30,10) make (20,0,10,10). No
    // position passes the clamp test against that, and extend recognises it by x >= z.
    if (intersectHelper)
        helpers += J({S("inline"), " ", S("int4"), " ", S(M("intersect")), "(", S("int4"), " ", A, ",", S("int4"), " ", Bv, "){", S("return"), " (", S("int4"), ")(", S("max"), "(", A, ".xy,", Bv, ".xy),", S("min"), "(", A, ".zw,", Bv, ".zw));}", NL});
    // An empty first rectangle (an intersection of disjoint inputs) adds
    // nothing, as the nodes' own bounds have it.
    if (extendHelper)
        helpers += J({S("inline"), " ", S("int4"), " ", S(M("extend")), "(", S("int4"), " ", A, ",", S("int4"), " ", Bv, "){", S("return"), " (", A, ".x>=", A, ".z||", A, ".y>=", A, ".w)?", Bv, ":(", S("int4"), ")(", S("min"), "(", A, ".xy,", Bv, ".xy),", S("max"), "(", A, ".zw,", Bv, ".zw));}", NL, NL});
    text += sh.definitions;
    if (obfuscated) {
        // A backslash before a line feed joins the lines before names are read, so a break may
        // fall in the middle of one.
        if (!helpers.empty())
            text += Wrap78(helpers) + "\n";
        text += Wrap78(kernel);
    } else {
        text += helpers + kernel;
    }

    // Put in front of everything, since the member texts that use the macro come first in the
    // program.
    if (fusedType)
        text = std::string("#define VQ_FUSED_TYPE ") + fusedType + "\n" + text;
    // The key of the lookup at the top, channel type included, so that the next request for this
    // group and type can find the program.
    VQ::IP::ProgramSource d(key, text);
    BuildGpuProgram(context, program, std::move(d), nullptr, convert, true, true);
}

void FilterBase::CollectFusedParams(Host&, GPGPULayer& target, const std::vector<VQ::GPGPU::Buffer*>& buffers)
{
    // Lists the values just as the kernel head did, from the same members with the same positions.
    // The parameters point into names, which therefore has to stay alive until Launch returns.
    std::vector<KernelParam> params;
    std::deque<std::string> names;
    const std::vector<FilterPtr> members = Members(*this);
    for (size_t i = 0; i < members.size(); ++i)
        MemberParams(*members[i], i, params, names);
    // MemberParams cut off the members' own ends, as one in the middle would end the list early;
    // this empty entry closes the joined list.
    params.push_back(KernelParam{});
    if (!program)
        throw VQ::Exception(Name(), "no fused program to run");
    program->Bind(target).Launch(buffers, params.data(), Name());
}

} // namespace VQ::IP
