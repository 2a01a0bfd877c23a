// Building OpenGL programs from annotated GLSL texts.
#include "gpgpu/OpenGLProgram.h"

#include <cstdio>
#include <cstring>

#include "host/Exception.h"

namespace VQ::GL {

namespace {

// Newline is left out on purpose: the scanners below skip blanks and must not run on into the next
// line.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Field n (0-based) of a declaration after "//var ": fields are separated by
// ':'; the line ends at a newline or NUL. Returns false when the separators
// are missing.
bool Field(const char* line, int n, const char*& begin, const char*& end)
{
    const char* p = line;
    for (int i = 0; i < n; ++i) {
        while (*p && *p != '\n' && *p != ':')
            ++p;
        if (*p != ':')
            return false;
        ++p;
    }
    begin = p;
    while (*p && *p != '\n' && *p != ':')
        ++p;
    end = p;
    return true;
}

// Takes one word after leading blanks. With dropDollar, " $TEX0 : 1" gives "TEX0". The result is
// empty when the line ends first.
std::string NameFrom(const char* p, bool dropDollar, bool stopAtColon)
{
    while (IsBlank(*p))
        ++p;
    if (dropDollar && *p == '$')
        ++p;
    const char* e = p;
    while (*e && *e != '\n' && *e != ' ' && *e != '\t' && *e != '\r' && !(stopAtColon && *e == ':'))
        ++e;
    return std::string(p, e);
}

// Reads decimal digits (at least one) at p, saturating at 10^9.
bool ReadNumber(const char*& p, int64_t& value)
{
    if (!(*p >= '0' && *p <= '9'))
        return false;
    value = 0;
    // Digits past the limit are consumed but no longer change the value, so p always ends behind
    // the whole number. The value stays below 10^10, far inside 64 bits.
    for (; *p >= '0' && *p <= '9'; ++p)
        value = value >= 1000000000 ? value : value * 10 + (*p - '0');
    return true;
}

bool StartsWith(const char* p, const char* prefix) { return std::strncmp(p, prefix, std::strlen(prefix)) == 0; }

} // namespace

// Collects the names declared in "//var " lines, which must start in the first column. Field 0
// holds the type, field 1 the binding and field 2 the name in the program. The order of the lines
// matters, because it decides the slot numbers Build hands out.
Annotations ReadAnnotations(const char* text)
{
    Annotations a;
    if (!text)
        return a;
    for (const char* line = text; line; line = std::strchr(line, '\n') ? std::strchr(line, '\n') + 1 : nullptr) {
        if (!StartsWith(line, "//var "))
            continue;
        const char* decl = line + 6;
        const char *b1, *e1, *b2, *e2;
        if (!Field(decl, 1, b1, e1) || !Field(decl, 2, b2, e2))
            continue;
        // Samplers are recognised by type before the binding is looked at, so one with a blank
        // binding is not taken for a parameter.
        if (StartsWith(decl, "sampler")) {
            a.samplers.push_back(NameFrom(b2, false, true));
            ++a.samplerLines;
            continue;
        }
        const char* binding = b1;
        while (binding < e1 && IsBlank(*binding))
            ++binding;
        // A blank binding marks a value the caller sets: "//var float gain : : gain" adds the
        // parameter "gain". Bindings other than the two below are ignored.
        if (binding == e1) {
            a.parameters.push_back(NameFrom(b2, false, false));
        } else if (StartsWith(binding, "$vin.TEXCOORD")) {
            a.texCoords.push_back(NameFrom(b2, true, true));
        } else if (StartsWith(binding, "$vout.COLOR")) {
            const std::string name = NameFrom(b2, true, true);
            // The first named colour output wins; Build binds just that one to colour number 0.
            if (a.colourOutput.empty())
                a.colourOutput = name;
        }
    }
    return a;
}

// Turns a version text into one number: "1.20 extra" gives 120, and "4.60" gives 460, which is
// capped at 420. Null or unreadable text counts as 130.
int GlslVersionOf(const char* s)
{
    if (!s)
        return 130;
    while (*s && !(*s >= '0' && *s <= '9'))
        ++s;
    // "%d.%d" read by hand: a driver's text may hold numbers of any length,
    // which saturate instead of overflowing.
    int64_t major = 0, minor = 0;
    if (!ReadNumber(s, major) || *s != '.')
        return 130;
    ++s;
    if (!ReadNumber(s, minor))
        return 130;
    // Both parts are below 10^10 after ReadNumber, so the sum cannot overflow before it is capped.
    const int64_t v = major * 100 + minor;
    return v > 420 ? 420 : static_cast<int>(v);
}

// Raises a text's version directive and never lowers it. A text without one counts as 100. For
// version 330, "#version 110" becomes "#version 330", while "#version 400" comes back unchanged.
std::string FitVersion(const std::string& text, int version)
{
    const size_t at = text.find("#version");
    int64_t own = 100;
    if (at != std::string::npos) {
        // "#version %d": blanks, then the number.
        const char* p = text.c_str() + at + 8;
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f')
            ++p;
        int64_t n = 0;
        if (ReadNumber(p, n))
            own = n;
    }
    if (own >= version)
        return text;
    char line[32];
    std::snprintf(line, sizeof line, "#version %d\n", version);
    if (at == std::string::npos)
        return line + text;
    // A second directive would not compile: the older one is replaced where
    // it stands, keeping the line count of the text.
    const size_t end = text.find('\n', at);
    std::string fitted = text.substr(0, at);
    // The newline is cut from the new directive because the rest of the text, appended below,
    // starts with its own. Anything else on the old directive's line is dropped.
    fitted += std::string(line, std::strlen(line) - 1);
    if (end != std::string::npos)
        fitted += text.substr(end);
    return fitted;
}

// Generates a pass-through vertex stage with one input and one output per name. Build looks the
// inputs up as in_TEX0, in_TEX1 and so on, so only coordinate names of that form are fed by the
// draw.
std::string VertexStageFor(const std::vector<std::string>& names, int version)
{
    char line[32];
    std::snprintf(line, sizeof line, "#version %d\n", version);
    std::string s = line;
    s += "#ifdef GL_ES\nprecision highp float;\n#endif\n";
    s += "uniform vec2 in_viewportScale;\n";
    s += "in vec4 in_Position;\n";
    for (const auto& n : names)
        s += "in vec4 in_" + n + ";\n";
    for (const auto& n : names)
        s += "out vec4 " + n + ";\n";
    s += "void main(void)\n{\n";
    // Scales pixels to the range 0 to 2, then shifts them to -1 to 1. The last component stays 1,
    // so there is no perspective division to account for.
    s += "    gl_Position = in_Position * vec4(in_viewportScale.x, in_viewportScale.y, 0.0, 1.0) - "
         "vec4(1.0, 1.0, 1.0, 0.0);\n";
    for (const auto& n : names)
        s += "    " + n + " = in_" + n + ";\n";
    s += "}\n";
    return s;
}

namespace SL {

namespace {

void CheckStatus(GLuint object, bool isProgram)
{
    // Reading the error also clears it, so an error from the compile or link is kept here, and the
    // check below sees only the log query. The log is reported ahead of this error because it says
    // more.
    const GLenum pending = glGetError();
    GLint logLength = 0;
    if (isProgram)
        glGetProgramiv(object, GL_INFO_LOG_LENGTH, &logLength);
    else
        glGetShaderiv(object, GL_INFO_LOG_LENGTH, &logLength);
    CheckError();
    GLint status = GL_FALSE;
    if (pending == GL_NO_ERROR) {
        if (isProgram)
            glGetProgramiv(object, GL_LINK_STATUS, &status);
        else
            glGetShaderiv(object, GL_COMPILE_STATUS, &status);
    }
    std::string log;
    if (logLength > 0) {
        log.resize(static_cast<size_t>(logLength));
        GLsizei n = 0;
        if (isProgram)
            glGetProgramInfoLog(object, logLength, &n, log.data());
        else
            glGetShaderInfoLog(object, logLength, &n, log.data());
        log.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    // A log alone is not a failure: drivers also write warnings for texts that compile.
    if (!log.empty() && status != GL_TRUE)
        throw VQ::Exception("GLSL compile error", log);
    if (pending != GL_NO_ERROR)
        throw VQ::Exception("GL error", ErrorText(pending));
    // A failed status without a log is still a failure: the program cannot
    // run, and going on would only fail later at a draw.
    if (status != GL_TRUE)
        throw VQ::Exception("GLSL compile error", isProgram ? "link failed" : "compile failed");
}

} // namespace

// The deletes act on the current context, so the one the program was built in, or one sharing with
// it, must be current.
Program::~Program()
{
    if (created) {
        glDeleteProgram(program);
        if (fragmentShader)
            glDeleteShader(fragmentShader);
        if (vertexShader)
            glDeleteShader(vertexShader);
        created = false;
    }
}

// Fits the texts to the driver's GLSL version, supplies a missing vertex stage, compiles and
// links, then fills the slot tables that draws index. A failure throws; the destructor frees the
// GL objects once they are marked created.
void Program::Build(const char* fragment, const char* vertex)
{
    fragmentText = fragment ? fragment : "";
    vertexText = vertex ? vertex : "";
    const bool hasFragment = fragment != nullptr;
    bool hasVertex = vertex != nullptr;
    const bool fixed = FixedFunction();
    if (!fixed) {
        const GLubyte* s = glGetString(GL_SHADING_LANGUAGE_VERSION);
        const GLenum e = glGetError();
        const int v = (e != GL_NO_ERROR || !s) ? 130 : GlslVersionOf(reinterpret_cast<const char*>(s));
        if (v >= 120) {
            if (hasFragment)
                fragmentText = FitVersion(fragmentText, v);
            if (hasVertex)
                vertexText = FitVersion(vertexText, v);
            // The generated stage uses in and out variables, which GLSL has from 1.30 on; below
            // that the program links without one. Its inputs come from the fragment text's
            // TEXCOORD annotations.
            if (!hasVertex && v >= 130) {
                vertexText = VertexStageFor(ReadAnnotations(fragmentText.c_str()).texCoords, v);
                hasVertex = true;
            }
        }
    }

    // The location tables have 32 entries each: a text that declares more
    // is refused before anything is built.
    const Annotations fa = ReadAnnotations(hasFragment ? fragmentText.c_str() : nullptr);
    // Only a vertex text from the caller is scanned, as a generated one carries no annotations.
    const Annotations va = ReadAnnotations(hasVertex && vertex ? vertexText.c_str() : nullptr);
    const size_t samplerCount = fa.samplers.size() + va.samplers.size();
    const size_t parameterCount = fa.parameters.size() + va.parameters.size();
    if (samplerCount > kSlots)
        throw VQ::Exception("GLSL compile error", "More than 32 samplers");
    if (parameterCount > kSlots)
        throw VQ::Exception("GLSL compile error", "More than 32 parameters");
    // One coordinate set is counted per sampler line, and slot 0 of the attribute table is the
    // position, which leaves 31.
    if (fa.samplerLines + va.samplerLines > kSlots - 1)
        throw VQ::Exception("GLSL compile error", "More than 31 texture coordinate sets");

    if (!created) {
        if (hasFragment) {
            fragmentShader = glCreateShader(GL_FRAGMENT_SHADER);
            CheckError();
        }
        if (hasVertex) {
            vertexShader = glCreateShader(GL_VERTEX_SHADER);
            CheckError();
        }
        program = glCreateProgram();
        CheckError();
        created = true;
    }
    // Every unit starts out assigned, so a launch treats all its inputs as used. A location of -1
    // means absent, and whatever sets uniforms or attributes skips it or passes it to GL to
    // ignore.
    for (int i = 0; i < kSlots; ++i) {
        units[i] = GL_TEXTURE0 + i;
        samplers[i] = parameters[i] = attributes[i] = -1;
    }
    viewportScale = -1;

    auto compile = [&](GLuint shader, const std::string& text) {
        const char* source = text.c_str();
        glShaderSource(shader, 1, &source, nullptr);
        CheckError();
        glCompileShader(shader);
        CheckStatus(shader, false);
        glAttachShader(program, shader);
        CheckError();
    };
    if (hasFragment)
        compile(fragmentShader, fragmentText);
    if (hasVertex)
        compile(vertexShader, vertexText);
    if (!fixed && hasFragment && !fa.colourOutput.empty()) {
        // This takes effect at the next link, so it has to come before glLinkProgram.
        glBindFragDataLocation(program, 0, fa.colourOutput.c_str());
        CheckError();
    }
    glLinkProgram(program);
    CheckStatus(program, true);

    // The counters run on across both texts. With two samplers in the fragment text and one in the
    // vertex text, the vertex sampler gets slot 2, and callers must order inputs and parameters
    // the same way.
    int s = 0, p = 0;
    auto locate = [&](const Annotations& a) {
        for (const auto& name : a.samplers) {
            const int slot = s++;
            // An unnamed sampler keeps its slot at -1, so the samplers after it still line up with
            // their inputs.
            if (name.empty())
                continue;
            samplers[slot] = glGetUniformLocation(program, name.c_str());
            CheckError();
            if (samplers[slot] < 0)
                throw VQ::Exception("GLSL compile error", "Missing sampler \"" + name + "\"");
        }
        for (const auto& name : a.parameters) {
            const int slot = p++;
            parameters[slot] = glGetUniformLocation(program, name.c_str());
            CheckError();
            // GL reports -1 for uniforms that linking removed as well, so a parameter that is
            // declared but has no effect on the result fails the build.
            if (parameters[slot] < 0)
                throw VQ::Exception("GLSL compile error", "Missing parameter \"" + name + "\"");
        }
    };
    if (hasFragment) {
        locate(fa);
        if (vertex)
            locate(va);
    } else {
        locate(ReadAnnotations(vertexText.c_str()));
    }

    if (!fixed && hasVertex) {
        attributes[0] = glGetAttribLocation(program, "in_Position");
        for (int i = 0; i < fa.samplerLines + va.samplerLines && i + 1 < kSlots; ++i) {
            char name[24];
            std::snprintf(name, sizeof name, "in_TEX%d", i);
            attributes[1 + i] = glGetAttribLocation(program, name);
        }
        // A vertex text may do without this uniform or some of the attributes. They stay at -1, so
        // leftover errors are cleared instead of raised.
        viewportScale = glGetUniformLocation(program, "in_viewportScale");
        ClearErrors();
    }
}

// Makes the program current and points each sampler at its unit. The order is fixed, because
// glUniform1i writes to the current program.
void Program::Bind() const
{
    if (!created) {
        glUseProgram(0);
        CheckError();
        return;
    }
    glUseProgram(program);
    CheckError();
    for (int i = 0; i < kSlots; ++i) {
        if (samplers[i] >= 0 && units[i] >= GL_TEXTURE0) {
            // A sampler uniform takes the unit's index, not its enum: GL_TEXTURE3 is stored as 3.
            glUniform1i(samplers[i], static_cast<GLint>(units[i] - GL_TEXTURE0));
            CheckError();
        }
    }
}

} // namespace SL
} // namespace VQ::GL
