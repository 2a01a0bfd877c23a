/*
 * Plays an editor's scripting for tests over one data model, a list of typed keys in order. The
 * filter record's procedures reach the list through an opaque token and carry it between calls as
 * serialised bytes in a handle. The action suites instead hand out heap copies of it behind opaque
 * pointers. Registry calls and the document's resolution are served from EditorScripting::current,
 * which must be set before they are called. Handles and descriptors given out belong to the
 * caller, and two counters follow how many are still alive.
 */
#include "editor/EditorDescriptors.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace VQ::Testing {

// The constructor does not set this, so whoever starts a call must. While it is null, recording
// and descriptor counting do nothing.
EditorScripting* EditorScripting::current = nullptr;

namespace {
// Shared by the whole process, not kept per editor, so a leak check has to compare the count
// before and after the call.
int liveHandles = 0;

// The key exists but holds another type; the read procedures also answer this when no key has been
// fetched yet.
constexpr OSErr errAEWrongDataType = -1703;
constexpr OSErr errAENoSuchKey = -1719;

// Used for opening and closing descriptors, for the registry and for the document query. Gets and
// puts of single keys add no line.
void Record(const std::string& call)
{
    if (EditorScripting::current)
        EditorScripting::current->calls.push_back(call);
}

// Takes the most significant byte first, so a code reads as it is spelled: 0x52736C74 gives
// "Rslt".
std::string Code(uint32_t c)
{
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i)
        s[size_t(i)] = char((c >> (24 - 8 * i)) & 0xFF);
    return s;
}

// --- bytes --------------------------------------------------------------------

void Put32(std::vector<uint8_t>& out, uint32_t v)
{
    // Least significant byte first whatever the host's byte order, as Cursor::U32 expects:
    // 0x01020304 becomes 04 03 02 01.
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}
// Copies the host's own representation, unlike Put32; Parse reads it back with an equally raw
// copy, so both ends must run on the same kind of machine.
void PutDouble(std::vector<uint8_t>& out, double v)
{
    uint8_t b[8];
    std::memcpy(b, &v, 8);
    out.insert(out.end(), b, b + 8);
}

// A forward reader over borrowed bytes, which must outlive it. The rule to keep is at <= size:
// each advance, here and in Parse, is checked first.
struct Cursor {
    const uint8_t* p;
    size_t size, at = 0;
    bool Take(void* out, size_t n)
    {
        // Subtracting keeps a huge n from wrapping the sum at + n. With size 10 and at 8, asking
        // for 4 fails, and both out and at stay as they were.
        if (size - at < n)
            return false;
        std::memcpy(out, p + at, n);
        at += n;
        return true;
    }
    bool U32(uint32_t& v)
    {
        uint8_t b[4];
        if (!Take(b, 4))
            return false;
        v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
        return true;
    }
};
} // namespace

// The pointer leads into items, so a put that adds a key may invalidate it. Parse can produce
// duplicate keys; the first one wins here.
const DescriptorItem* Descriptor::Find(uint32_t key) const
{
    for (const auto& i : items)
        if (i.key == key)
            return &i;
    return nullptr;
}

namespace {
// Gives the setters a blank item for the key. A key already present keeps its place in the order,
// so putting it again changes its value but not its position.
DescriptorItem& Slot(Descriptor& d, uint32_t key)
{
    for (auto& i : d.items)
        if (i.key == key) {
            // Clears what an earlier type left behind: a key put as a unit float and then as an
            // integer keeps no unit or number.
            i = DescriptorItem{};
            i.key = key;
            return i;
        }
    d.items.push_back({});
    d.items.back().key = key;
    return d.items.back();
}
} // namespace

// Like the other setters, replaces an earlier value of the key whatever its type and returns the
// descriptor so that puts can be chained.
Descriptor& Descriptor::Integer(uint32_t key, int32_t v)
{
    auto& i = Slot(*this, key);
    i.type = typeInteger, i.integer = v;
    return *this;
}
Descriptor& Descriptor::Float(uint32_t key, double v)
{
    auto& i = Slot(*this, key);
    i.type = typeFloat, i.number = v;
    return *this;
}
Descriptor& Descriptor::UnitFloat(uint32_t key, uint32_t unit, double v)
{
    auto& i = Slot(*this, key);
    i.type = typeUnitFloat, i.unit = unit, i.number = v;
    return *this;
}
Descriptor& Descriptor::Bool(uint32_t key, bool v)
{
    auto& i = Slot(*this, key);
    // Booleans share the integer field, held as 0 or 1, and are serialised through the same branch
    // as integers.
    i.type = typeBoolean, i.integer = v ? 1 : 0;
    return *this;
}
Descriptor& Descriptor::Text(uint32_t key, const std::string& v)
{
    auto& i = Slot(*this, key);
    i.type = typeChar, i.text = v;
    return *this;
}
Descriptor& Descriptor::Enumerated(uint32_t key, uint32_t type, uint32_t value)
{
    auto& i = Slot(*this, key);
    i.type = typeEnumerated, i.unit = type, i.code = value;
    return *this;
}
Descriptor& Descriptor::Object(uint32_t key, uint32_t objectClass, const Descriptor& v)
{
    auto& i = Slot(*this, key);
    // Copies v, so later changes to it do not show here. Objects nested inside v stay shared
    // through their pointers, which works because the setters replace items instead of editing a
    // stored object.
    i.type = typeObject, i.unit = objectClass, i.object = std::make_shared<Descriptor>(v);
    return *this;
}

// Writes each item as key, type and a payload whose form depends on the type. There is no item
// count or end mark: the byte size alone ends the list. An integer takes 12 bytes, the text "abc"
// 4 + 4 + 4 + 3 = 15, and an empty descriptor none.
std::vector<uint8_t> Serialise(const Descriptor& d)
{
    std::vector<uint8_t> out;
    for (const auto& i : d.items) {
        Put32(out, i.key);
        Put32(out, i.type);
        switch (i.type) {
        case typeInteger:
        case typeBoolean:
            Put32(out, uint32_t(i.integer));
            break;
        case typeFloat:
            PutDouble(out, i.number);
            break;
        case typeUnitFloat:
            Put32(out, i.unit);
            PutDouble(out, i.number);
            break;
        case typeChar:
            Put32(out, uint32_t(i.text.size()));
            out.insert(out.end(), i.text.begin(), i.text.end());
            break;
        case typeEnumerated:
            Put32(out, i.unit);
            Put32(out, i.code);
            break;
        case typeObject: {
            // The nested list is serialised first because its byte length has to stand in front of
            // it.
            const std::vector<uint8_t> inner = i.object ? Serialise(*i.object) : std::vector<uint8_t>();
            Put32(out, i.unit);
            Put32(out, uint32_t(inner.size()));
            out.insert(out.end(), inner.begin(), inner.end());
            break;
        }
        default:
            break;
        }
    }
    return out;
}

// Keeps the complete items before the first one that fails and reports no error, so a truncated
// list comes back shorter. Size 0 gives an empty descriptor.
Descriptor Parse(const uint8_t* bytes, size_t size, int depth)
{
    Descriptor d;
    Cursor c{bytes, size};
    while (c.at < c.size) {
        DescriptorItem i;
        if (!c.U32(i.key) || !c.U32(i.type))
            break;
        bool ok = true;
        uint32_t n = 0;
        switch (i.type) {
        case typeInteger:
        case typeBoolean:
            ok = c.U32(n);
            i.integer = int32_t(n);
            break;
        case typeFloat:
            ok = c.Take(&i.number, 8);
            break;
        case typeUnitFloat:
            ok = c.U32(i.unit) && c.Take(&i.number, 8);
            break;
        case typeChar:
            // The length comes from the data, so it is checked against what remains before any
            // text is copied: a length of 5 with 3 bytes left ends the parse.
            ok = c.U32(n) && c.size - c.at >= n;
            if (ok) {
                i.text.assign(reinterpret_cast<const char*>(bytes + c.at), n);
                c.at += n;
            }
            break;
        case typeEnumerated:
            ok = c.U32(i.unit) && c.U32(i.code);
            break;
        case typeObject:
            // The depth limit bounds the recursion for arbitrary input. The outermost list has
            // depth 0, so objects may nest eight levels; a ninth ends only the list that holds it.
            ok = c.U32(i.unit) && c.U32(n) && c.size - c.at >= n && depth < 8;
            if (ok) {
                i.object = std::make_shared<Descriptor>(Parse(bytes + c.at, n, depth + 1));
                // Steps over the whole nested block even if its own parse stopped early, so the
                // outer list stays aligned with its next item.
                c.at += n;
            }
            break;
        default:
            // The payload length of an unknown type cannot be told, so nothing after it could be
            // located.
            ok = false;
            break;
        }
        // The half-read item is dropped, never stored with partial values.
        if (!ok)
            break;
        d.items.push_back(std::move(i));
    }
    return d;
}

Handle NewScriptHandle(const std::vector<uint8_t>& bytes)
{
    // At least one byte is allocated, since calloc may return null for size 0; size still records
    // the true length, 0.
    auto* h = new ScriptHandle{static_cast<char*>(std::calloc(1, std::max<size_t>(bytes.size(), 1))),
                               int32_t(bytes.size()), 0};
    if (!bytes.empty())
        std::memcpy(h->data, bytes.data(), bytes.size());
    ++liveHandles;
    // The handle is the address of the data field. As data is the first member, the same address
    // is the ScriptHandle itself, which the two functions below rely on; data must stay first.
    return &h->data;
}

// Takes only handles made by NewScriptHandle, once each, because it casts back to that structure.
// Null is ignored and leaves the count alone.
void DisposeScriptHandle(Handle h)
{
    if (!h)
        return;
    auto* s = reinterpret_cast<ScriptHandle*>(h);
    std::free(s->data);
    delete s;
    --liveHandles;
}

// Returns a copy and leaves the handle with the caller. A null handle and an empty one both give
// no bytes.
std::vector<uint8_t> ScriptHandleBytes(Handle h)
{
    if (!h)
        return {};
    auto* s = reinterpret_cast<ScriptHandle*>(h);
    return std::vector<uint8_t>(s->data, s->data + s->size);
}

int LiveHandles() { return liveHandles; }

namespace {

// --- the filter record's read and write procedures ----------------------------

struct ReadState {
    Descriptor d;
    size_t next = 0;
    // The key last fetched by GetKey, null before the first. It points into d.items, which must
    // therefore not change while the token is open.
    const DescriptorItem* item = nullptr;
};
ReadState* R(PIReadDescriptor t) { return reinterpret_cast<ReadState*>(t); }

PIReadDescriptor OpenRead(PIDescriptorHandle h, const DescriptorKeyID* keys)
{
    std::string list;
    // The key list is optional and ends at a zero key. It serves only the recorded line and does
    // not filter what GetKey returns.
    for (const DescriptorKeyID* k = keys; k && *k; ++k)
    {
        if (!list.empty())
            list += ',';
        list += Code(*k);
    }
    Record("openReadDescriptorProc " + list);
    // The call is already recorded here, so an attempt without a descriptor still shows in the
    // list.
    if (!h)
        return nullptr;
    auto* s = new ReadState;
    const std::vector<uint8_t> bytes = ScriptHandleBytes(h);
    // The token works on its own parsed copy, so the caller keeps the handle and may dispose of it
    // while reading.
    s->d = Parse(bytes.data(), bytes.size());
    return reinterpret_cast<PIReadDescriptor>(s);
}
OSErr CloseRead(PIReadDescriptor t)
{
    Record("closeReadDescriptorProc");
    delete R(t);
    return noErr;
}
Boolean GetKey(PIReadDescriptor t, DescriptorKeyID* key, DescType* type, int32_t* flags)
{
    ReadState* s = R(t);
    // At the end the answer is 0 and item stays on the last key, which the getters can still read.
    if (s->next >= s->d.items.size())
        return 0;
    s->item = &s->d.items[s->next++];
    *key = s->item->key;
    *type = s->item->type;
    if (flags)
        *flags = 0;
    return 1;
}
// The getters name no key: they read the one GetKey fetched last. On a type mismatch f does not
// run, so the caller's outputs stay untouched.
template <class F>
OSErr Typed(PIReadDescriptor t, uint32_t type, F f)
{
    const DescriptorItem* i = R(t)->item;
    if (!i || i->type != type)
        return errAEWrongDataType;
    f(*i);
    return noErr;
}
OSErr GetInteger(PIReadDescriptor t, int32_t* v)
{
    return Typed(t, typeInteger, [&](const DescriptorItem& i) { *v = i.integer; });
}
OSErr GetFloat(PIReadDescriptor t, double* v)
{
    return Typed(t, typeFloat, [&](const DescriptorItem& i) { *v = i.number; });
}
OSErr GetUnitFloat(PIReadDescriptor t, DescType* unit, double* v)
{
    return Typed(t, typeUnitFloat, [&](const DescriptorItem& i) {
        *unit = i.unit;
        *v = i.number;
    });
}
OSErr GetBoolean(PIReadDescriptor t, Boolean* v)
{
    return Typed(t, typeBoolean, [&](const DescriptorItem& i) { *v = i.integer ? 1 : 0; });
}
// Makes a new handle that the caller must dispose of. The text has no terminator; the handle's
// size gives its length.
OSErr GetText(PIReadDescriptor t, Handle* v)
{
    return Typed(t, typeChar,
                 [&](const DescriptorItem& i) { *v = NewScriptHandle(std::vector<uint8_t>(i.text.begin(), i.text.end())); });
}
// Gives the value only; the enumeration's type, held in unit, is reported by DGetEnumerated but
// not here.
OSErr GetEnumerated(PIReadDescriptor t, DescType* v)
{
    return Typed(t, typeEnumerated, [&](const DescriptorItem& i) { *v = i.code; });
}
// Serialises the nested object into a new handle, owned by the caller, which can be passed to
// OpenRead in turn.
OSErr GetObject(PIReadDescriptor t, DescType* objectClass, PIDescriptorHandle* v)
{
    return Typed(t, typeObject, [&](const DescriptorItem& i) {
        *objectClass = i.unit;
        *v = NewScriptHandle(i.object ? Serialise(*i.object) : std::vector<uint8_t>());
    });
}

struct WriteState {
    Descriptor d;
};
Descriptor& W(PIWriteDescriptor t) { return reinterpret_cast<WriteState*>(t)->d; }

PIWriteDescriptor OpenWrite()
{
    Record("openWriteDescriptorProc");
    // The refusal comes after recording, so a test can see that the plug-in tried to write.
    if (EditorScripting::current && EditorScripting::current->refuseWrite)
        return nullptr;
    return reinterpret_cast<PIWriteDescriptor>(new WriteState);
}
// Turns the collected keys into a new handle for the caller and ends the token, which must not be
// used afterwards.
OSErr CloseWrite(PIWriteDescriptor t, PIDescriptorHandle* h)
{
    Record("closeWriteDescriptorProc");
    *h = NewScriptHandle(Serialise(W(t)));
    delete reinterpret_cast<WriteState*>(t);
    return noErr;
}
OSErr PutInteger(PIWriteDescriptor t, DescriptorKeyID k, int32_t v)
{
    W(t).Integer(k, v);
    return noErr;
}
OSErr PutFloat(PIWriteDescriptor t, DescriptorKeyID k, const double* v)
{
    W(t).Float(k, *v);
    return noErr;
}
OSErr PutUnitFloat(PIWriteDescriptor t, DescriptorKeyID k, DescType unit, const double* v)
{
    W(t).UnitFloat(k, unit, *v);
    return noErr;
}
OSErr PutBoolean(PIWriteDescriptor t, DescriptorKeyID k, Boolean v)
{
    W(t).Bool(k, v != 0);
    return noErr;
}
OSErr PutText(PIWriteDescriptor t, DescriptorKeyID k, Handle h)
{
    // The bytes are copied and the handle stays with the caller; a null handle stores an empty
    // text.
    const std::vector<uint8_t> b = ScriptHandleBytes(h);
    W(t).Text(k, std::string(b.begin(), b.end()));
    return noErr;
}
OSErr PutEnumerated(PIWriteDescriptor t, DescriptorKeyID k, DescType type, DescType v)
{
    W(t).Enumerated(k, type, v);
    return noErr;
}
OSErr PutObject(PIWriteDescriptor t, DescriptorKeyID k, DescType objectClass, PIDescriptorHandle h)
{
    const std::vector<uint8_t> b = ScriptHandleBytes(h);
    // Parsing here starts again at depth 0, and a null handle stores an empty object.
    W(t).Object(k, objectClass, Parse(b.data(), b.size()));
    return noErr;
}

// --- the action-descriptor suite ----------------------------------------------

Descriptor* D(PIActionDescriptor d) { return reinterpret_cast<Descriptor*>(d); }
// Copies its argument and counts the copy on the current editor. Free takes one off whichever
// editor is current then, so the count balances only if the same one is current for both.
PIActionDescriptor NewDescriptor(const Descriptor& d)
{
    if (EditorScripting::current)
        ++EditorScripting::current->liveDescriptors;
    return reinterpret_cast<PIActionDescriptor>(new Descriptor(d));
}

SPErr Make(PIActionDescriptor* d)
{
    *d = NewDescriptor({});
    return 0;
}
// Ends descriptors from Make as well as those handed out by DGetObject, Get and ControlGet.
SPErr Free(PIActionDescriptor d)
{
    if (EditorScripting::current)
        --EditorScripting::current->liveDescriptors;
    delete D(d);
    return 0;
}
SPErr HasKey(PIActionDescriptor d, DescriptorKeyID k, Boolean* has)
{
    *has = D(d)->Find(k) ? 1 : 0;
    return 0;
}
SPErr GetType(PIActionDescriptor d, DescriptorKeyID k, DescType* type)
{
    const DescriptorItem* i = D(d)->Find(k);
    if (!i)
        return errAENoSuchKey;
    *type = i->type;
    return 0;
}
// Looks the key up by name, so unlike Typed it needs no preceding step and can tell an absent key
// from one of the wrong type.
template <class F>
SPErr Item(PIActionDescriptor d, DescriptorKeyID k, uint32_t type, F f)
{
    const DescriptorItem* i = D(d)->Find(k);
    if (!i)
        return errAENoSuchKey;
    if (i->type != type)
        return errAEWrongDataType;
    f(*i);
    return 0;
}
SPErr DPutInteger(PIActionDescriptor d, DescriptorKeyID k, int32_t v)
{
    D(d)->Integer(k, v);
    return 0;
}
SPErr DPutFloat(PIActionDescriptor d, DescriptorKeyID k, double v)
{
    D(d)->Float(k, v);
    return 0;
}
SPErr DPutUnitFloat(PIActionDescriptor d, DescriptorKeyID k, DescType unit, double v)
{
    D(d)->UnitFloat(k, unit, v);
    return 0;
}
SPErr DPutString(PIActionDescriptor d, DescriptorKeyID k, const char* v)
{
    D(d)->Text(k, v);
    return 0;
}
SPErr DPutBoolean(PIActionDescriptor d, DescriptorKeyID k, Boolean v)
{
    D(d)->Bool(k, v != 0);
    return 0;
}
// Stores a copy of v, so the caller still has to free v.
SPErr DPutObject(PIActionDescriptor d, DescriptorKeyID k, DescType objectClass, PIActionDescriptor v)
{
    D(d)->Object(k, objectClass, *D(v));
    return 0;
}
SPErr DPutEnumerated(PIActionDescriptor d, DescriptorKeyID k, DescType type, DescType v)
{
    D(d)->Enumerated(k, type, v);
    return 0;
}
SPErr DGetInteger(PIActionDescriptor d, DescriptorKeyID k, int32_t* v)
{
    return Item(d, k, typeInteger, [&](const DescriptorItem& i) { *v = i.integer; });
}
SPErr DGetFloat(PIActionDescriptor d, DescriptorKeyID k, double* v)
{
    return Item(d, k, typeFloat, [&](const DescriptorItem& i) { *v = i.number; });
}
SPErr DGetUnitFloat(PIActionDescriptor d, DescriptorKeyID k, DescType* unit, double* v)
{
    return Item(d, k, typeUnitFloat, [&](const DescriptorItem& i) {
        *unit = i.unit;
        *v = i.number;
    });
}
// The length leaves out the terminator, so DGetString needs a buffer one byte larger: for "abc"
// this gives 3, and a maxLength of 3 yields "ab" while 4 yields "abc".
SPErr DGetStringLength(PIActionDescriptor d, DescriptorKeyID k, uint32_t* n)
{
    return Item(d, k, typeChar, [&](const DescriptorItem& i) { *n = uint32_t(i.text.size()); });
}
// Copies at most maxLength - 1 bytes and the terminator.
SPErr DGetString(PIActionDescriptor d, DescriptorKeyID k, char* out, uint32_t maxLength)
{
    return Item(d, k, typeChar, [&](const DescriptorItem& i) {
        // Without this, maxLength - 1 would wrap to a huge value. Nothing is written, yet the call
        // still answers 0.
        if (maxLength == 0)
            return;
        const size_t n = std::min<size_t>(i.text.size(), maxLength - 1);
        std::memcpy(out, i.text.data(), n);
        out[n] = 0;
    });
}
SPErr DGetBoolean(PIActionDescriptor d, DescriptorKeyID k, Boolean* v)
{
    return Item(d, k, typeBoolean, [&](const DescriptorItem& i) { *v = i.integer ? 1 : 0; });
}
// Hands out a separate copy that the caller must free. Changes to it reach the parent only if it
// is put back with DPutObject.
SPErr DGetObject(PIActionDescriptor d, DescriptorKeyID k, DescType* objectClass, PIActionDescriptor* v)
{
    return Item(d, k, typeObject, [&](const DescriptorItem& i) {
        *objectClass = i.unit;
        *v = NewDescriptor(i.object ? *i.object : Descriptor{});
    });
}
SPErr DGetEnumerated(PIActionDescriptor d, DescriptorKeyID k, DescType* type, DescType* v)
{
    return Item(d, k, typeEnumerated, [&](const DescriptorItem& i) {
        *type = i.unit;
        *v = i.code;
    });
}

PSActionDescriptorProcs MakeDescriptorSuite()
{
    // Zeroing first leaves each entry not assigned below null instead of indeterminate.
    PSActionDescriptorProcs s{};
    s.Make = Make;
    s.Free = Free;
    s.GetType = GetType;
    s.HasKey = HasKey;
    s.PutInteger = DPutInteger;
    s.PutFloat = DPutFloat;
    s.PutUnitFloat = DPutUnitFloat;
    s.PutString = DPutString;
    s.PutBoolean = DPutBoolean;
    s.PutObject = DPutObject;
    s.PutEnumerated = DPutEnumerated;
    s.GetInteger = DGetInteger;
    s.GetFloat = DGetFloat;
    s.GetUnitFloat = DGetUnitFloat;
    s.GetStringLength = DGetStringLength;
    s.GetString = DGetString;
    s.GetBoolean = DGetBoolean;
    s.GetObject = DGetObject;
    s.GetEnumerated = DGetEnumerated;
    return s;
}
// Suite hands out the address of this table and the ones below; they have static storage, so the
// pointers do not depend on an EditorScripting staying alive.
const PSActionDescriptorProcs kDescriptorSuite = MakeDescriptorSuite();

// --- the registry ---------------------------------------------------------------

SPErr Register(const char* key, PIActionDescriptor d, Boolean persistent)
{
    Record(std::string("Register ") + key + (persistent ? " persistent" : ""));
    // Stores a copy under the name, replacing an earlier entry. The persistent flag affects only
    // the recorded line: the entry is kept either way.
    EditorScripting::current->registry[key] = *D(d);
    return 0;
}
SPErr Erase(const char* key)
{
    Record(std::string("Erase ") + key);
    // Erasing a name that is not registered changes nothing and also answers 0.
    EditorScripting::current->registry.erase(key);
    return 0;
}
// An unknown name gives a null descriptor with result 0, so callers must test the pointer, not the
// result. A found entry comes back as a copy to be freed.
SPErr Get(const char* key, PIActionDescriptor* d)
{
    Record(std::string("Get ") + key);
    const auto& r = EditorScripting::current->registry;
    const auto at = r.find(key);
    *d = at == r.end() ? nullptr : NewDescriptor(at->second);
    return 0;
}
const PSDescriptorRegistryProcs kRegistrySuite = {Register, Erase, Get};

// --- references to the document ----------------------------------------------------

struct Reference {
    // Holds one property and one enumerated target, not a chain: a second put of the same kind
    // overwrites the first.
    uint32_t property = 0, desiredClass = 0, enumType = 0, enumValue = 0;
};
SPErr RMake(PIActionReference* r)
{
    *r = reinterpret_cast<PIActionReference>(new Reference);
    return 0;
}
SPErr RFree(PIActionReference r)
{
    delete reinterpret_cast<Reference*>(r);
    return 0;
}
SPErr RPutEnumerated(PIActionReference r, DescType desiredClass, DescType type, DescType value)
{
    auto* x = reinterpret_cast<Reference*>(r);
    x->desiredClass = desiredClass, x->enumType = type, x->enumValue = value;
    return 0;
}
// The class passed along is ignored; ControlGet checks the one given to RPutEnumerated.
SPErr RPutProperty(PIActionReference r, DescType, DescriptorKeyID value)
{
    reinterpret_cast<Reference*>(r)->property = value;
    return 0;
}
PSActionReferenceProcs MakeReferenceSuite()
{
    PSActionReferenceProcs s{};
    s.Make = RMake;
    s.Free = RFree;
    s.PutEnumerated = RPutEnumerated;
    s.PutProperty = RPutProperty;
    return s;
}
const PSActionReferenceProcs kReferenceSuite = MakeReferenceSuite();

// The target document answers its resolution in dots per inch.
SPErr ControlGet(PIActionDescriptor* result, PIActionReference r)
{
    const auto* x = reinterpret_cast<const Reference*>(r);
    // Recorded before the check, so refused queries appear too. Asking for the resolution gives
    // "Get Dcmn Rslt".
    Record("Get " + Code(x->desiredClass) + " " + Code(x->property));
    // Class, enumeration type and value must all name the target document; otherwise result is
    // left unset.
    if (x->desiredClass != FourCC("Dcmn") || x->enumType != FourCC("Ordn") || x->enumValue != FourCC("Trgt"))
        return errAENoSuchKey;
    Descriptor d;
    // Another property of the document still succeeds, with an empty descriptor.
    if (x->property == FourCC("Rslt"))
        d.UnitFloat(FourCC("Rslt"), FourCC("#Rsl"), EditorScripting::current->resolution);
    *result = NewDescriptor(d);
    return 0;
}
const PSActionControlProcs kControlSuite = {nullptr, ControlGet};

} // namespace

EditorScripting::EditorScripting()
{
    // Both tables are filled by position, so the order must follow the structures in ps/PsApi.h. A
    // null marks a procedure that is not provided.
    readProcs = {0, 18, OpenRead, CloseRead, GetKey, GetInteger, GetFloat, GetUnitFloat, GetBoolean, GetText,
                 nullptr, GetEnumerated, nullptr, nullptr, GetObject};
    writeProcs = {0, 16, OpenWrite, CloseWrite, PutInteger, PutFloat, PutUnitFloat, PutBoolean, PutText,
                  nullptr, PutEnumerated, nullptr, nullptr, PutObject};
}

EditorScripting::~EditorScripting()
{
    // Clears the pointer only if it is this object's own, so destroying one editor does not detach
    // another that is current.
    if (current == this)
        current = nullptr;
}

const void* EditorScripting::Suite(const char* name, int32_t version) const
{
    // Despite its name, the flag withholds all four suites, not just the registry.
    if (!offerRegistry)
        return nullptr;
    // Name and exact version must both match; a known suite asked for in another version gives
    // null.
    if (std::strcmp(name, kPSActionDescriptorSuite) == 0 && version == 2)
        return &kDescriptorSuite;
    if (std::strcmp(name, kPSDescriptorRegistrySuite) == 0 && version == 1)
        return &kRegistrySuite;
    if (std::strcmp(name, kPSActionReferenceSuite) == 0 && version == 2)
        return &kReferenceSuite;
    if (std::strcmp(name, kPSActionControlSuite) == 0 && version == 2)
        return &kControlSuite;
    return nullptr;
}

} // namespace VQ::Testing
