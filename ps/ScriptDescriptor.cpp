// The scripting descriptor of the filter record: read when an action plays,
// written at the end of a run for the action recorder.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "ps/Descriptors.h"

namespace VQ::Host::PS {

namespace P = VQ::Host::Param;

namespace {
// The editor lacks a procedure the value needs.
constexpr OSErr kNoProc = errPlugInHostInsufficient;
constexpr DescType kColourClass = FourCC("RGBC");
constexpr DescType kPointClass = FourCC("Pnt ");
// The order of red, green, blue is the order of the value's components: both directions match a
// key's place in the list to the index in d.
constexpr DescriptorKeyID kRed = FourCC("Rd  "), kGreen = FourCC("Grn "), kBlue = FourCC("Bl  ");
constexpr DescriptorKeyID kHorizontal = FourCC("Hrzn"), kVertical = FourCC("Vrtc");

// Picks the keys offered to the editor when reading and the records written when recording, so
// both directions cover the same set. Group markers hold no value and are left out.
bool Scripted(const Parameters& set, size_t i)
{
    const uint32_t kind = set[i].kind;
    return set.IsKept(i) && !(set[i].flags & P::kFlagNoScripting) && kind != P::GroupStart && kind != P::GroupEnd;
}

// The full-scale integer of a colour component, or 0 where components travel as plain floats. The
// 32768 flag wins if both are set.
double ScriptColourScale(uint32_t flags)
{
    return (flags & kScriptColour32768) ? 32768.0 : (flags & kScriptColour255) ? 255.0 : 0.0;
}

// Reads one key's value into record i; lazily asks the document's
// resolution for distances.
class Reader {
public:
    Reader(Parameters& set, ReadDescriptorProcs* procs, FilterRecord* record, HandleAccess& handles)
        : set_(set), r_(procs), record_(record), handles_(handles)
    {
    }

    // Reads the value the token now stands at. A missing procedure returns at once with the record
    // untouched; an error from a procedure still passes through ClampValue before it is returned.
    OSErr Read(size_t i, PIReadDescriptor token)
    {
        P::Parameter& p = set_[i];
        P::ParameterValue& v = p.value();
        OSErr err = noErr;
        switch (p.kind) {
        case P::Int:
        case P::LayerInput: {
            int32_t n = 0;
            if (!r_->getIntegerProc)
                return errPlugInHostInsufficient;
            if ((err = r_->getIntegerProc(token, &n)) == noErr)
                v.StoreInt(n);
            break;
        }
        case P::Number: {
            double x = 0;
            if (NumberUnit(p.flags)) {
                DescType unit = 0;
                if (!r_->getUnitFloatProc)
                    return errPlugInHostInsufficient;
                if ((err = r_->getUnitFloatProc(token, &unit, &x)) != noErr)
                    break;
                // Only a number whose unit is neither percent nor angle is converted: at a
                // resolution of 300, a distance of 36 becomes 36 * 300 / 72 = 150 pixels. Any
                // other unit the editor reports is taken as it is.
                if (!(p.flags & 0x3) && unit == kUnitDistance)
                    x = x * Resolution() / 72.0;
            } else {
                if (!r_->getFloatProc)
                    return errPlugInHostInsufficient;
                if ((err = r_->getFloatProc(token, &x)) != noErr)
                    break;
            }
            // Scripts carry the displayed number, the record the internal one: with a displayScale
            // of 100, a scripted 50 is stored as 0.5. A scale of 0 would divide by zero, so the
            // value then stays as read.
            if ((p.flags & kScriptScaled) && p.displayScale != 0)
                x /= p.displayScale;
            v.d[0] = x;
            break;
        }
        case P::Bool: {
            Boolean b = 0;
            if (!r_->getBooleanProc)
                return errPlugInHostInsufficient;
            if ((err = r_->getBooleanProc(token, &b)) == noErr)
                v.StoreBool(b != 0);
            break;
        }
        case P::Text:
        case P::TextChoice: {
            Handle h = nullptr;
            if (!r_->getTextProc)
                return errPlugInHostInsufficient;
            // Success without a handle leaves the old text in place, unlike an empty handle, which
            // clears it.
            if ((err = r_->getTextProc(token, &h)) != noErr || !h)
                break;
            // The bytes carry no terminator, so the length comes from the handle's size, with a
            // negative size counted as 0. A handle that cannot be locked gives an empty text.
            const int32_t size = std::max(0, handles_.GetHandleSize(h));
            const Ptr text = size > 0 ? handles_.LockHandle(h, false) : nullptr;
            v.text.assign(text ? text : "", text ? size_t(size) : 0);
            if (text)
                handles_.UnlockHandle(h);
            // The text has been copied by now; the handle the editor gave is ours to release,
            // locked or not.
            handles_.DisposeHandle(h);
            break;
        }
        case P::Choice: {
            DescType code = 0;
            if (!r_->getEnumeratedProc)
                return errPlugInHostInsufficient;
            if ((err = r_->getEnumeratedProc(token, &code)) == noErr)
                set_.SetChoiceFromEnum(i, code);
            break;
        }
        case P::Colour:
        case P::Point:
            err = ReadObject(p, token);
            break;
        default:
            break;
        }
        // Scripted values can lie outside the parameter's range, so they are limited here, once
        // for all kinds.
        ClampValue(p);
        return err;
    }

private:
    // Reads a colour or a point from the descriptor nested under the key. An object of another
    // class is no error: the value stays as it was and the nested handle is still released.
    OSErr ReadObject(P::Parameter& p, PIReadDescriptor token)
    {
        if (!r_->getObjectProc || !r_->openReadDescriptorProc || !r_->closeReadDescriptorProc || !r_->getKeyProc)
            return errPlugInHostInsufficient;
        DescType objectClass = 0;
        PIDescriptorHandle inner = nullptr;
        OSErr err = r_->getObjectProc(token, &objectClass, &inner);
        if (err != noErr || !inner)
            return err;
        const bool colour = p.kind == P::Colour;
        // Zero ends each list, both for the editor and for the slot search below.
        const DescriptorKeyID colourKeys[] = {kRed, kGreen, kBlue, 0};
        const DescriptorKeyID pointKeys[] = {kHorizontal, kVertical, 0};
        if (objectClass == (colour ? kColourClass : kPointClass)) {
            PIReadDescriptor nested = r_->openReadDescriptorProc(inner, colour ? colourKeys : pointKeys);
            if (nested) {
                double* d = p.value().d;
                // A component the script leaves out counts as 0: a colour with only its red key
                // set to full becomes (1, 0, 0). The third component is cleared for colours only,
                // as a point has two.
                d[0] = d[1] = 0;
                if (colour)
                    d[2] = 0;
                const double scale = colour ? ScriptColourScale(p.flags) : 0.0;
                DescriptorKeyID key = 0;
                DescType type = 0;
                int32_t flags = 0;
                // The error is tested first, so no further key is fetched once a component has
                // failed.
                while (err == noErr && r_->getKeyProc(nested, &key, &type, &flags)) {
                    const DescriptorKeyID* keys = colour ? colourKeys : pointKeys;
                    int slot = -1;
                    for (int k = 0; keys[k]; ++k)
                        if (keys[k] == key)
                            slot = k;
                    if (slot < 0)
                        continue;
                    if (scale > 0) {
                        int32_t n = 0;
                        err = r_->getIntegerProc ? r_->getIntegerProc(nested, &n) : kNoProc;
                        // The scale is a double, so this is no integer division: 16384 / 32768
                        // gives 0.5.
                        if (err == noErr)
                            d[slot] = n / scale;
                    } else {
                        err = r_->getFloatProc ? r_->getFloatProc(nested, &d[slot]) : kNoProc;
                    }
                }
                // Closed after a failure too, but the first error is the one reported.
                const OSErr closed = r_->closeReadDescriptorProc(nested);
                if (err == noErr)
                    err = closed;
            }
        }
        handles_.DisposeHandle(inner);
        return err;
    }

    // Asks for the document's resolution at the first distance and keeps a positive answer for the
    // later ones.
    double Resolution()
    {
        if (resolution_ <= 0)
            resolution_ = DocumentResolution(record_ ? record_->sSPBasic : nullptr);
        return resolution_;
    }

    Parameters& set_;
    ReadDescriptorProcs* r_;
    FilterRecord* record_;
    HandleAccess& handles_;
    double resolution_ = 0;
};
} // namespace

// The lowest bit set decides: flags of 0x5 give percent, 0x4 or 0x8 pixels. 0 means no unit, and
// the value then travels through the plain float procedures.
DescType NumberUnit(uint32_t flags)
{
    if (flags & 0x1)
        return kUnitPercent;
    if (flags & 0x2)
        return kUnitAngle;
    if (flags & 0xF)
        return kUnitPixels;
    return 0;
}

// Values read before a failure stay in the set. The result is the code of the closing call; an
// error from a single value only ends the loop.
OSErr ReadScriptDescriptor(Parameters& set, FilterRecord* record, const uint8_t* dataBlock, bool& showDialog,
                           HandleAccess& handles)
{
    std::vector<DescriptorKeyID> keys;
    for (size_t i = 0; i < set.Count(); ++i)
        if (Scripted(set, i))
            keys.push_back(set.Key(i));
    keys.push_back(0);
    // The data block's first byte decides about the dialog when no descriptor is played; playInfo
    // replaces this answer further down.
    showDialog = dataBlock && *dataBlock != 0;
    auto* dp = record ? static_cast<PIDescriptorParameters*>(record->descriptorParameters) : nullptr;
    if (!dp || !dp->readDescriptorProcs || !dp->descriptor)
        return noErr;
    ReadDescriptorProcs* r = dp->readDescriptorProcs;
    OSErr code = noErr;
    if (r->openReadDescriptorProc && r->closeReadDescriptorProc && r->getKeyProc) {
        PIReadDescriptor token = r->openReadDescriptorProc(dp->descriptor, keys.data());
        if (token) {
            Reader reader(set, r, record, handles);
            DescriptorKeyID key = 0;
            DescType type = 0;
            int32_t flags = 0;
            bool reading = true;
            while (reading && r->getKeyProc(token, &key, &type, &flags)) {
                bool carried = false;
                // The search goes on after a match, so every kept record sharing the key takes the
                // value.
                for (size_t i = 0; reading && i < set.Count(); ++i) {
                    if (!set.IsKept(i) || set.Key(i) != key)
                        continue;
                    carried = true;
                    if (reader.Read(i, token) != noErr)
                        reading = false;
                }
                // A key that none of our records carries: the descriptor
                // was written by something else, so the rest is not ours.
                if (!carried)
                    reading = false;
            }
            code = r->closeReadDescriptorProc(token);
        }
    }
    // The played descriptor is used up here. Clearing the pointer keeps WriteScriptDescriptor,
    // which disposes of whatever it finds there, from releasing the same handle twice.
    handles.DisposeHandle(dp->descriptor);
    dp->descriptor = nullptr;
    showDialog = dp->playInfo == plugInDialogDisplay;
    return code;
}

namespace {
// A handle holding bytes (no terminator); null when it cannot be made.
Handle TextHandle(HandleAccess& handles, const std::string& text)
{
    // An empty text still gets a handle, of size 0, so null can only mean failure. The caller
    // disposes of the result.
    Handle h = handles.NewHandle(static_cast<int32_t>(text.size()));
    if (!h)
        return nullptr;
    if (!text.empty()) {
        Ptr p = handles.LockHandle(h, false);
        if (!p) {
            handles.DisposeHandle(h);
            return nullptr;
        }
        std::memcpy(p, text.data(), text.size());
        handles.UnlockHandle(h);
    }
    return h;
}

// Builds a nested descriptor, closes it to obtain its handle and puts that under key in the outer
// one.
OSErr WriteObject(const P::Parameter& p, DescriptorKeyID key, PIWriteDescriptor token, WriteDescriptorProcs* w,
                  HandleAccess& handles)
{
    if (!w->openWriteDescriptorProc || !w->closeWriteDescriptorProc || !w->putObjectProc)
        return errPlugInHostInsufficient;
    PIWriteDescriptor nested = w->openWriteDescriptorProc();
    if (!nested)
        return errAEParamMissed;
    OSErr err = noErr;
    const double* d = p.value().d;
    if (p.kind == P::Colour) {
        const double scale = ScriptColourScale(p.flags);
        const DescriptorKeyID keys[] = {kRed, kGreen, kBlue};
        for (int c = 0; c < 3 && err == noErr; ++c) {
            if (scale > 0) {
                // Limited to the scale, then cut to a whole number: 0.5 at 255 is 127.5 and is
                // written as 127, while at 32768 it is exactly 16384.
                const int32_t n = static_cast<int32_t>(std::clamp(scale * d[c], 0.0, scale));
                err = w->putIntegerProc ? w->putIntegerProc(nested, keys[c], n) : kNoProc;
            } else {
                err = w->putFloatProc ? w->putFloatProc(nested, keys[c], &d[c]) : kNoProc;
            }
        }
    } else {
        err = w->putFloatProc ? w->putFloatProc(nested, kHorizontal, &d[0]) : kNoProc;
        // Needs no test of the procedure: a missing one has already set err above.
        if (err == noErr)
            err = w->putFloatProc(nested, kVertical, &d[1]);
    }
    PIDescriptorHandle inner = nullptr;
    // Closing also ends a descriptor whose components failed; any handle it yields is released
    // below, whether or not it was put.
    const OSErr closed = w->closeWriteDescriptorProc(nested, &inner);
    if (err == noErr)
        err = closed;
    if (err == noErr)
        err = w->putObjectProc(token, key, p.kind == P::Colour ? kColourClass : kPointClass, inner);
    if (inner)
        handles.DisposeHandle(inner);
    return err;
}
} // namespace

// Records the set as a new descriptor in the filter record. The first error stops the values but
// not the closing steps, so what was put before it is still handed over.
OSErr WriteScriptDescriptor(const Parameters& set, FilterRecord* record, HandleAccess& handles)
{
    auto* dp = record ? static_cast<PIDescriptorParameters*>(record->descriptorParameters) : nullptr;
    if (!dp || !dp->writeDescriptorProcs)
        return noErr;
    WriteDescriptorProcs* w = dp->writeDescriptorProcs;
    PIWriteDescriptor token = w->openWriteDescriptorProc ? w->openWriteDescriptorProc() : nullptr;
    if (!token)
        return errAEParamMissed;
    OSErr err = noErr;
    for (size_t i = 0; i < set.Count() && err == noErr; ++i) {
        if (!Scripted(set, i))
            continue;
        const P::Parameter& p = set[i];
        const DescriptorKeyID key = set.Key(i);
        const P::ParameterValue& v = p.value();
        switch (p.kind) {
        case P::Int:
        case P::LayerInput:
            err = w->putIntegerProc ? w->putIntegerProc(token, key, v.AsInt()) : kNoProc;
            break;
        case P::Number: {
            // The inverse of the division in Reader::Read: 0.5 with a displayScale of 100 is
            // recorded as 50.
            const double x = (p.flags & kScriptScaled) ? v.d[0] * p.displayScale : v.d[0];
            const DescType unit = NumberUnit(p.flags);
            if (unit)
                err = w->putUnitFloatProc ? w->putUnitFloatProc(token, key, unit, &x) : kNoProc;
            else
                err = w->putFloatProc ? w->putFloatProc(token, key, &x) : kNoProc;
            break;
        }
        case P::Bool:
            err = w->putBooleanProc ? w->putBooleanProc(token, key, v.AsBool() ? 1 : 0) : kNoProc;
            break;
        case P::Text:
        case P::TextChoice: {
            if (!w->putTextProc) {
                err = errPlugInHostInsufficient;
                break;
            }
            Handle h = TextHandle(handles, v.text);
            if (!h) {
                err = memFullErr;
                break;
            }
            err = w->putTextProc(token, key, h);
            // The handle is released whether or not the put succeeded.
            handles.DisposeHandle(h);
            break;
        }
        case P::Choice: {
            const DescriptorKey* k = set.KeyOf(i);
            err = w->putEnumeratedProc ? w->putEnumeratedProc(token, key, k ? k->enumType : 0, set.GetChoiceEnum(i))
                                       : kNoProc;
            break;
        }
        case P::Colour:
        case P::Point:
            err = WriteObject(p, key, token, w, handles);
            break;
        default:
            break;
        }
    }
    // The old descriptor goes before the new one takes its place, and the pointer is cleared so
    // that no stale handle remains if closing delivers none.
    if (dp->descriptor)
        handles.DisposeHandle(dp->descriptor);
    dp->descriptor = nullptr;
    if (w->closeWriteDescriptorProc)
        w->closeWriteDescriptorProc(token, &dp->descriptor);
    dp->recordInfo = plugInDialogOptional;
    return err;
}

} // namespace VQ::Host::PS
