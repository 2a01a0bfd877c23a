// The descriptor registry: the editor's store of descriptors by name, which
// keeps the last used settings between runs of the editor; and the
// document's properties that the readers need (its resolution).
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "ps/Descriptors.h"

namespace VQ::Host::PS {

namespace P = VQ::Host::Param;

namespace {
// Four-character codes: the trailing spaces belong to the code and must stay.
constexpr DescType kColourClass = FourCC("RGBC");
constexpr DescType kPointClass = FourCC("Pnt ");
constexpr DescriptorKeyID kRed = FourCC("Rd  "), kGreen = FourCC("Grn "), kBlue = FourCC("Bl  ");
constexpr DescriptorKeyID kHorizontal = FourCC("Hrzn"), kVertical = FourCC("Vrtc");

// Suites acquired for the length of one operation.
template <class T>
class Suite {
public:
    // A missing basic suite or acquire function counts as an insufficient host, and so does a
    // successful call that returns no pointer. A code() of 0 therefore guarantees that procs_ is
    // set.
    Suite(SPBasicSuite* basic, const char* name, int32_t version) : basic_(basic), name_(name), version_(version)
    {
        const void* p = nullptr;
        code_ = basic && basic->AcquireSuite ? basic->AcquireSuite(name, version, &p) : errPlugInHostInsufficient;
        if (code_ == 0 && !p)
            code_ = errPlugInHostInsufficient;
        if (code_ == 0)
            procs_ = static_cast<const T*>(p);
    }
    ~Suite()
    {
        // procs_ is set only after a successful acquire, so a failed one is not released.
        if (procs_ && basic_->ReleaseSuite)
            basic_->ReleaseSuite(name_, version_);
    }
    // A copy would release the same suite a second time.
    Suite(const Suite&) = delete;
    Suite& operator=(const Suite&) = delete;
    // Null unless code() is 0, so callers test code() before going through the arrow.
    const T* operator->() const { return procs_; }
    const T* get() const { return procs_; }
    SPErr code() const { return code_; }

private:
    SPBasicSuite* basic_;
    const char* name_;
    int32_t version_;
    const T* procs_ = nullptr;
    SPErr code_ = 0;
};

// The suites a registry entry's read or write works through: the registry's,
// then (only once it is acquired) the descriptors'; code() is the first
// failure's.
class RegistrySuites {
public:
    // If the registry's suite fails, the descriptors' suite is given a null basic and fails too
    // without asking the editor; code() then reports the registry's error, the real cause.
    explicit RegistrySuites(SPBasicSuite* basic)
        : registry(basic, kPSDescriptorRegistrySuite, 1),
          descriptor(registry.code() == 0 ? basic : nullptr, kPSActionDescriptorSuite, 2)
    {
    }
    SPErr code() const { return registry.code() != 0 ? registry.code() : descriptor.code(); }

    // The declaration order is required: members are initialised in this order, and the
    // descriptor's initialiser reads registry.code(). On destruction the descriptor suite is
    // released first.
    Suite<PSDescriptorRegistryProcs> registry;
    Suite<PSActionDescriptorProcs> descriptor;
};

// The value that stands for a full colour component when colours are stored as integers; 0 means
// they are stored as floats. If both flags are set, 32768 wins.
double RegistryColourScale(uint32_t flags)
{
    return (flags & kRegistryColour32768) ? 32768.0 : (flags & kRegistryColour255) ? 255.0 : 0.0;
}

// The reader and the writer both filter through this test, so they agree on which parameters have
// an entry.
bool Registered(const Parameters& set, size_t i)
{
    const uint32_t kind = set[i].kind;
    return set.IsKept(i) && kind != P::GroupStart && kind != P::GroupEnd;
}

// A suite may leave a function pointer null; that becomes an error code instead of a jump through
// null. Arguments are taken by value, so results come back through pointers.
template <class F>
SPErr Call(F* fn, auto... args)
{
    return fn ? fn(args...) : SPErr(errPlugInHostInsufficient);
}

// Reads a colour or a point, each stored as a nested descriptor with one key per component. An
// object of the wrong class leaves the parameter unchanged and is not an error.
SPErr ReadObject(const PSActionDescriptorProcs* d, PIActionDescriptor descriptor, DescriptorKeyID key,
                 P::Parameter& p)
{
    DescType objectClass = 0;
    PIActionDescriptor inner = nullptr;
    SPErr err = Call(d->GetObject, descriptor, key, &objectClass, &inner);
    if (err != 0 || !inner)
        return err;
    const bool colour = p.kind == P::Colour;
    if (objectClass == (colour ? kColourClass : kPointClass)) {
        double* v = p.value().d;
        if (colour) {
            const double scale = RegistryColourScale(p.flags);
            const DescriptorKeyID keys[] = {kRed, kGreen, kBlue};
            // Cleared first, so that a component whose integer read fails ends as 0 and does not
            // keep part of the old colour.
            v[0] = v[1] = v[2] = 0;
            for (int c = 0; c < 3; ++c) {
                if (scale > 0) {
                    int32_t n = 0;
                    err = Call(d->GetInteger, inner, keys[c], &n);
                    // With a scale of 32768 a stored 16384 becomes 0.5; scale is a double, so the
                    // division is not an integer one.
                    if (err == 0)
                        v[c] = n / scale;
                } else {
                    err = Call(d->GetFloat, inner, keys[c], &v[c]);
                }
            }
        } else {
            v[0] = v[1] = 0;
            err = Call(d->GetFloat, inner, kHorizontal, &v[0]);
            err = Call(d->GetFloat, inner, kVertical, &v[1]);
        }
    }
    // Freed whether or not the class matched, as GetObject handed over a descriptor of its own.
    Call(d->Free, inner);
    return err;
}

SPErr WriteObject(const PSActionDescriptorProcs* d, PIActionDescriptor descriptor, DescriptorKeyID key,
                  const P::Parameter& p)
{
    PIActionDescriptor inner = nullptr;
    SPErr err = Call(d->Make, &inner);
    if (err != 0)
        return err;
    const double* v = p.value().d;
    if (p.kind == P::Colour) {
        const double scale = RegistryColourScale(p.flags);
        const DescriptorKeyID keys[] = {kRed, kGreen, kBlue};
        // Integer components are limited after scaling and then truncated: at scale 255, 0.5 gives
        // 127 and 1.2 gives 255. Float components are written as they are, without a limit. The
        // loop ends at the first failure.
        for (int c = 0; c < 3 && err == 0; ++c)
            err = scale > 0 ? Call(d->PutInteger, inner, keys[c], int32_t(std::clamp(scale * v[c], 0.0, scale)))
                            : Call(d->PutFloat, inner, keys[c], v[c]);
    } else {
        err = Call(d->PutFloat, inner, kHorizontal, v[0]);
        if (err == 0)
            err = Call(d->PutFloat, inner, kVertical, v[1]);
    }
    // The nested descriptor is attached only when complete, and our own handle is freed afterwards
    // on success and failure alike.
    if (err == 0)
        err = Call(d->PutObject, descriptor, key, p.kind == P::Colour ? kColourClass : kPointClass, inner);
    Call(d->Free, inner);
    return err;
}
} // namespace

// The type stored under the key decides what value must point to: an int32_t, a double, a Boolean,
// a DescType, a descriptor handle or a character buffer. For units, enumerations and objects extra
// receives the unit, type or class; for text it carries the buffer's size in.
SPErr GetDescriptorItem(const PSActionDescriptorProcs* d, PIActionDescriptor descriptor, DescriptorKeyID key,
                        void* value, void* extra)
{
    if (!value)
        return kSPBadParameterError;
    Boolean has = 0;
    SPErr err = Call(d->HasKey, descriptor, key, &has);
    // An absent key returns 0 with value untouched, so a caller can preset a default and needs no
    // separate test.
    if (err != 0 || !has)
        return err;
    DescType type = 0;
    if ((err = Call(d->GetType, descriptor, key, &type)) != 0)
        return err;
    switch (type) {
    case typeInteger:
        return Call(d->GetInteger, descriptor, key, static_cast<int32_t*>(value));
    case typeFloat:
        return Call(d->GetFloat, descriptor, key, static_cast<double*>(value));
    case typeBoolean:
        return Call(d->GetBoolean, descriptor, key, static_cast<Boolean*>(value));
    case typeUnitFloat:
        if (!extra)
            return kSPBadParameterError;
        return Call(d->GetUnitFloat, descriptor, key, static_cast<DescType*>(extra), static_cast<double*>(value));
    case typeEnumerated:
        if (!extra)
            return kSPBadParameterError;
        return Call(d->GetEnumerated, descriptor, key, static_cast<DescType*>(extra), static_cast<DescType*>(value));
    case typeObject:
        if (!extra)
            return kSPBadParameterError;
        return Call(d->GetObject, descriptor, key, static_cast<DescType*>(extra),
                    static_cast<PIActionDescriptor*>(value));
    case typeChar: {
        if (!extra)
            return kSPBadParameterError;
        uint32_t length = 0;
        if ((err = Call(d->GetStringLength, descriptor, key, &length)) != 0)
            return err;
        // The buffer takes the text and its terminator.
        const uint32_t size = *static_cast<uint32_t*>(extra);
        // Text of length 5 needs a buffer of 6. The largest length is refused first because length
        // + 1 would wrap to 0 and pass the size test.
        if (length == UINT32_MAX || size < length + 1)
            return kSPBadParameterError;
        return Call(d->GetString, descriptor, key, static_cast<char*>(value), length + 1);
    }
    default:
        return kSPUnimplementedError;
    }
}

// Asks the editor for a property of the current target object of objectClass. With a key, the one
// item is copied to value by GetDescriptorItem's rules; with key 0, value receives the whole
// descriptor, which the caller must free.
SPErr GetDocumentProperty(SPBasicSuite* basic, DescType objectClass, DescriptorKeyID key, void* value, void* extra)
{
    if (!basic)
        return errPlugInHostInsufficient;
    Suite<PSActionDescriptorProcs> d(basic, kPSActionDescriptorSuite, 2);
    if (d.code() != 0)
        return d.code();
    Suite<PSActionControlProcs> control(basic, kPSActionControlSuite, 2);
    if (control.code() != 0)
        return control.code();
    Suite<PSActionReferenceProcs> reference(basic, kPSActionReferenceSuite, 2);
    if (reference.code() != 0)
        return reference.code();
    if (!value)
        return kSPBadParameterError;
    PIActionReference ref = nullptr;
    SPErr err = Call(reference->Make, &ref);
    if (err != 0)
        return err;
    // A reference is built from the inside out: the property goes in before the object that holds
    // it.
    if (key)
        err = Call(reference->PutProperty, ref, FourCC("Prpr"), key);
    if (err == 0)
        err = Call(reference->PutEnumerated, ref, objectClass, FourCC("Ordn"), FourCC("Trgt"));
    PIActionDescriptor result = nullptr;
    if (err == 0)
        err = Call(control->Get, &result, ref);
    if (err == 0 && result) {
        if (key) {
            err = GetDescriptorItem(d.get(), result, key, value, extra);
            Call(d->Free, result);
        } else {
            // The caller owns the whole descriptor.
            *static_cast<PIActionDescriptor*>(value) = result;
        }
    }
    // Every path after a successful Make reaches this line, so the reference is released on errors
    // too.
    Call(reference->Free, ref);
    return err;
}

double DocumentResolution(SPBasicSuite* basic)
{
    // The preset covers a property that is absent without an error; failures and values that are
    // not finite and positive also give 72. The result is thus always usable as a factor.
    double value = 72.0;
    DescType unit = 0;
    if (GetDocumentProperty(basic, FourCC("Dcmn"), FourCC("Rslt"), &value, &unit) != 0 || !std::isfinite(value) ||
        value <= 0)
        return 72.0;
    return value;
}

// Loads the settings stored under name into the set. untouched stays true until a descriptor has
// been obtained, which tells the caller whether the parameters can have changed.
OSErr ReadRegistryDescriptor(Parameters& set, SPBasicSuite* basic, const char* name, bool& untouched)
{
    untouched = true;
    const RegistrySuites suites(basic);
    if (suites.code() != 0)
        return OSErr(suites.code());
    const Suite<PSDescriptorRegistryProcs>& registry = suites.registry;
    const Suite<PSActionDescriptorProcs>& d = suites.descriptor;
    PIActionDescriptor descriptor = nullptr;
    SPErr err = Call(registry->Get, name, &descriptor);
    if (err != 0)
        return OSErr(err);
    // No stored entry is not an error: the answer is noErr with untouched still true.
    if (!descriptor)
        return noErr;
    untouched = false;
    // Zero means not asked yet. The document is queried at the first distance that needs it, and
    // since the answer is above zero, only once.
    double resolution = 0;
    for (size_t i = 0; i < set.Count(); ++i) {
        if (!Registered(set, i))
            continue;
        P::Parameter& p = set[i];
        P::ParameterValue& v = p.value();
        const DescriptorKeyID key = set.Key(i);
        switch (p.kind) {
        case P::Int:
        case P::LayerInput: {
            int32_t n = 0;
            if ((err = Call(d->GetInteger, descriptor, key, &n)) == 0)
                v.StoreInt(n);
            break;
        }
        case P::Number: {
            double x = 0;
            if (NumberUnit(p.flags)) {
                DescType unit = 0;
                err = Call(d->GetUnitFloat, descriptor, key, &unit, &x);
                if (err == 0 && !(p.flags & 0x3) && unit == kUnitDistance) {
                    if (resolution <= 0)
                        resolution = DocumentResolution(basic);
                    // Converts a distance from 72 per inch to the document's resolution: a stored
                    // 36 at resolution 300 becomes 150.
                    x = x * resolution / 72.0;
                }
            } else {
                err = Call(d->GetFloat, descriptor, key, &x);
            }
            if (err == 0) {
                // Undoes the writer's multiplication: with a displayScale of 100 a stored 50
                // becomes 0.5. The zero test avoids a division by zero.
                if ((p.flags & kRegistryScaled) && p.displayScale != 0)
                    x /= p.displayScale;
                v.d[0] = x;
            }
            break;
        }
        case P::Bool: {
            Boolean b = 0;
            if ((err = Call(d->GetBoolean, descriptor, key, &b)) == 0)
                v.StoreBool(b != 0);
            break;
        }
        case P::Text:
        case P::TextChoice: {
            uint32_t length = 0;
            if ((err = Call(d->GetStringLength, descriptor, key, &length)) != 0)
                break;
            // Bounds the allocation before it is made and keeps length + 1 far from wrapping.
            if (length >= (1u << 30)) {
                err = memFullErr;
                break;
            }
            std::string text(size_t(length) + 1, '\0');
            // Assigning through c_str() stops at the first terminator, so the spare byte does not
            // become part of the text.
            if ((err = Call(d->GetString, descriptor, key, text.data(), length + 1)) == 0)
                v.text.assign(text.c_str());
            break;
        }
        case P::Choice: {
            DescType type = 0, code = 0;
            const DescriptorKey* k = set.KeyOf(i);
            // The code is applied only if the stored enumeration type is the parameter's own;
            // otherwise the choice stays as it was.
            if ((err = Call(d->GetEnumerated, descriptor, key, &type, &code)) == 0 && k && type == k->enumType)
                set.SetChoiceFromEnum(i, code);
            break;
        }
        case P::Colour:
        case P::Point:
            err = ReadObject(d.get(), descriptor, key, p);
            break;
        default:
            break;
        }
        // Runs for each registered parameter, including one whose read has just failed.
        ClampValue(p);
    }
    Call(d->Free, descriptor);
    return OSErr(err);
}

// Builds a complete descriptor from the set and registers it under name as the last step. If
// anything fails before that, this call registers nothing.
OSErr WriteRegistryDescriptor(const Parameters& set, SPBasicSuite* basic, const char* name, bool& untouched)
{
    untouched = true;
    const RegistrySuites suites(basic);
    if (suites.code() != 0)
        return OSErr(suites.code());
    const Suite<PSDescriptorRegistryProcs>& registry = suites.registry;
    const Suite<PSActionDescriptorProcs>& d = suites.descriptor;
    PIActionDescriptor descriptor = nullptr;
    SPErr err = Call(d->Make, &descriptor);
    if (err != 0)
        return OSErr(err);
    untouched = false;
    // Unlike the reading loop, this one stops at the first error, so that a partial set is not
    // registered.
    for (size_t i = 0; i < set.Count() && err == 0; ++i) {
        if (!Registered(set, i))
            continue;
        const P::Parameter& p = set[i];
        const P::ParameterValue& v = p.value();
        const DescriptorKeyID key = set.Key(i);
        switch (p.kind) {
        case P::Int:
        case P::LayerInput:
            err = Call(d->PutInteger, descriptor, key, v.AsInt());
            break;
        case P::Number: {
            // The inverse of the reader's division: 0.5 with a displayScale of 100 is stored as
            // 50.
            const double x = (p.flags & kRegistryScaled) ? v.d[0] * p.displayScale : v.d[0];
            const DescType unit = NumberUnit(p.flags);
            // A unit of 0 selects a plain float; the reader makes the same choice from the same
            // flags, so both sides have to change together.
            err = unit ? Call(d->PutUnitFloat, descriptor, key, unit, x) : Call(d->PutFloat, descriptor, key, x);
            break;
        }
        case P::Bool:
            err = Call(d->PutBoolean, descriptor, key, Boolean(v.AsBool() ? 1 : 0));
            break;
        case P::Text:
        case P::TextChoice:
            err = Call(d->PutString, descriptor, key, v.text.c_str());
            break;
        case P::Choice: {
            const DescriptorKey* k = set.KeyOf(i);
            err = Call(d->PutEnumerated, descriptor, key, k ? k->enumType : 0, set.GetChoiceEnum(i));
            break;
        }
        case P::Colour:
        case P::Point:
            err = WriteObject(d.get(), descriptor, key, p);
            break;
        default:
            break;
        }
    }
    // The last argument marks the entry as persistent, which lets it outlive the editor's session.
    if (err == 0)
        err = Call(registry->Register, name, descriptor, Boolean(1));
    // Our handle is freed whether or not the registration succeeded.
    Call(d->Free, descriptor);
    return OSErr(err);
}

} // namespace VQ::Host::PS
