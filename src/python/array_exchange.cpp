#include "python/array_exchange.hpp"

#include "core/array_copy.hpp"
#include "core/messages.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

namespace tresvale {

namespace {

// ---- NumPy's object layouts (stable across 1.x and 2.x for these fields) ----

struct NpyArrayFields {
    PyObject_HEAD
    char* data;
    int nd;
    Py_ssize_t* dimensions;
    Py_ssize_t* strides;
    PyObject* base;
    PyObject* descr;
    int flags;
};

// Descriptor heads: the element size moved and widened in NumPy 2.
struct NpyDescrHeadV1 {
    PyObject_HEAD
    PyTypeObject* typeobj;
    char kind, type, byteorder, flags;
    int type_num;
    int elsize;
};
struct NpyDescrHeadV2 {
    PyObject_HEAD
    PyTypeObject* typeobj;
    char kind, type, byteorder, former_flags;
    int type_num;
    std::uint64_t flags;
    Py_ssize_t elsize;
};

constexpr int npy_ubyte = 2;
constexpr int npy_ushort = 4;
constexpr int npy_float = 11;

int type_number(SampleType t) noexcept {
    return t == SampleType::u8 ? npy_ubyte : (t == SampleType::u16 ? npy_ushort : npy_float);
}
constexpr unsigned npy_2_0_feature_version = 0x12;

using DescrFromTypeFn = PyObject* (*)(int);
using NewFromDescrFn = PyObject* (*)(PyTypeObject*, PyObject*, int, Py_ssize_t*, Py_ssize_t*, void*, int, PyObject*);
using EquivTypesFn = unsigned char (*)(PyObject*, PyObject*);
using FeatureVersionFn = unsigned (*)();

NpyArrayFields* fields(PyObject* array) { return reinterpret_cast<NpyArrayFields*>(array); }

// ---- values computed once per process (interpreter lock held) --------------

PyObject* multiarray_name = nullptr;  // str, kept
void** numpy_api = nullptr;
PyObject* numpy_api_capsule = nullptr;  // kept so the table stays valid

Result<PyRef> import_attribute(const char* module, const char* attribute) {
    Result<PyRef> m = checked_new(PyImport_ImportModule(module));
    if (!m.ok()) return std::move(m.error());
    return checked_new(PyObject_GetAttrString(m.value().get(), attribute));
}

Result<PyRef> find_multiarray_name() {
    Result<PyRef> version = import_attribute("numpy", "__version__");
    if (!version.ok()) return std::move(version.error());
    Result<PyRef> numpy_version = import_attribute("numpy.lib", "NumpyVersion");
    if (!numpy_version.ok()) return std::move(numpy_version.error());
    Result<PyRef> parsed = checked_new(PyObject_CallOneArg(numpy_version.value().get(), version.value().get()));
    if (!parsed.ok()) return std::move(parsed.error());
    Result<PyRef> major_obj = checked_new(PyObject_GetAttrString(parsed.value().get(), "major"));
    if (!major_obj.ok()) return std::move(major_obj.error());
    unsigned long major = PyLong_AsUnsignedLong(major_obj.value().get());
    if (major == static_cast<unsigned long>(-1) && PyErr_Occurred()) return PyError::fetch();
    if (major > 255) return PyError::described(PyExc_OverflowError, "NumPy major version does not fit in 8 bits");
    const char* name = major >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray";
    return checked_new(PyUnicode_FromString(name));
}

std::string type_qualname(PyTypeObject* type) {
    PyRef name = PyRef::steal(PyType_GetQualName(type));
    const char* utf8 = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
    if (utf8 == nullptr) {
        PyErr_Clear();
        return "<failed to extract type name>";
    }
    return utf8;
}

Result<Unit> load_numpy_api_steps() {
    if (multiarray_name == nullptr) {
        Result<PyRef> name = find_multiarray_name();
        if (!name.ok()) return std::move(name.error());
        if (multiarray_name == nullptr) multiarray_name = name.value().release();
    }
    Result<PyRef> module = checked_new(PyImport_Import(multiarray_name));
    if (!module.ok()) return std::move(module.error());
    Result<PyRef> capsule = checked_new(PyObject_GetAttrString(module.value().get(), "_ARRAY_API"));
    if (!capsule.ok()) return std::move(capsule.error());
    PyObject* c = capsule.value().get();
    if (Py_TYPE(c) != &PyCapsule_Type)
        return PyError::described(PyExc_TypeError,
                                  "'" + type_qualname(Py_TYPE(c)) + "' object cannot be converted to 'PyCapsule'");
    const char* capsule_name = PyCapsule_GetName(c);
    if (capsule_name == nullptr && PyErr_Occurred()) return PyError::fetch();
    void* table = PyCapsule_GetPointer(c, capsule_name);
    if (table == nullptr) return PyError::fetch();
    if (numpy_api == nullptr) {
        numpy_api_capsule = capsule.value().release();
        numpy_api = static_cast<void**>(table);
    }
    return Unit{};
}

void** load_numpy_api() {
    if (numpy_api != nullptr) return numpy_api;
    Result<Unit> r = load_numpy_api_steps();
    if (!r.ok() && !r.error().is_memory_error()) {
        // The steps run Python code (imports, the regular expression inside
        // NumpyVersion) in which CPython can lose an allocation failure and
        // report another exception, such as a SystemError saying that a function
        // returned NULL without setting one. A second attempt tells such a passing
        // failure from a lasting one (NumPy missing or broken), which fails again.
        r = load_numpy_api_steps();
    }
    demand(std::move(r), messages::numpy_capsule);
    return numpy_api;
}

PyTypeObject* array_type(void** api) { return static_cast<PyTypeObject*>(api[2]); }

// ---- the shared read/write borrow registry -----------------------------------
//
// Published as a capsule attribute of NumPy's multiarray module so that every
// native module following the same convention sees the same registrations.

struct BorrowRegistry {
    std::uint64_t version;
    void* table;
    std::int32_t (*acquire_read)(void*, PyObject*);
    std::int32_t (*acquire_write)(void*, PyObject*);
    void (*release_read)(void*, PyObject*);
    void (*release_write)(void*, PyObject*);
};

constexpr const char* registry_attribute = "_native_borrow_registry";
constexpr const char* registry_capsule_name = "numpy.multiarray._native_borrow_registry";

struct Span {
    std::uintptr_t begin, end;  // [begin, end) bytes; empty when begin == end
    bool operator==(const Span&) const = default;
};

struct Registration {
    Span span;
    std::int64_t count;  // readers, or -1 for a writer
};

// What one acquisition registered, kept per array object: the array's geometry
// (and so its span) can change while it is borrowed, for example by
// `resize(refcheck=False)` or by assigning `strides`, and a release must end
// exactly the registration that its acquisition made.
struct Held {
    PyObject* base;
    Span span;
    bool write;
};

struct BorrowTable {
    void** api;
    bool descr_v2;
    std::unordered_map<PyObject*, std::vector<Registration>> by_base;
    std::unordered_map<PyObject*, std::vector<Held>> by_array;
};

PyObject* base_object(BorrowTable* t, PyObject* array) {
    PyTypeObject* type = array_type(t->api);
    PyObject* current = array;
    for (;;) {
        PyObject* base = fields(current)->base;
        if (base == nullptr) return current;
        if (!PyObject_TypeCheck(base, type)) return base;
        current = base;
    }
}

Span memory_span(BorrowTable* t, PyObject* array) {
    NpyArrayFields* f = fields(array);
    Py_ssize_t itemsize = t->descr_v2 ? reinterpret_cast<NpyDescrHeadV2*>(f->descr)->elsize
                                      : reinterpret_cast<NpyDescrHeadV1*>(f->descr)->elsize;
    std::intptr_t low = 0, high = 0;
    for (int k = 0; k < f->nd; ++k) {
        if (f->dimensions[k] == 0) return Span{0, 0};
        std::intptr_t extent = static_cast<std::intptr_t>(f->dimensions[k] - 1) * f->strides[k];
        if (extent < 0) low += extent; else high += extent;
    }
    if (itemsize == 0) return Span{0, 0};
    auto data = reinterpret_cast<std::uintptr_t>(f->data);
    return Span{data + static_cast<std::uintptr_t>(low), data + static_cast<std::uintptr_t>(high + itemsize)};
}

bool overlaps(const Span& a, const Span& b) {
    return a.begin < a.end && b.begin < b.end && a.begin < b.end && b.begin < a.end;
}

// This module's own code for a registration that found no memory; callers of
// a registry made by other code do not rely on it.
constexpr std::int32_t out_of_memory = -2;

std::int32_t registry_acquire(void* table, PyObject* array, bool write) noexcept {
    try {
        auto* t = static_cast<BorrowTable*>(table);
        const Span span = memory_span(t, array);
        PyObject* base = base_object(t, array);
        auto& regs = t->by_base[base];
        auto& held = t->by_array[array];
        for (const Registration& r : regs) {
            if (overlaps(r.span, span) && (write || r.count < 0)) {
                if (held.empty()) t->by_array.erase(array);
                if (regs.empty()) t->by_base.erase(base);
                return -1;
            }
        }
        // Room first, so that nothing below can throw once the tables change.
        held.reserve(held.size() + 1);
        regs.reserve(regs.size() + 1);
        held.push_back(Held{base, span, write});
        if (!write) {
            for (Registration& r : regs) {
                if (r.span == span && r.count > 0) { ++r.count; return 0; }
            }
        }
        regs.push_back(Registration{span, write ? -1 : 1});
        return 0;
    } catch (...) {
        return out_of_memory;  // the tables could not grow
    }
}

void registry_release(void* table, PyObject* array, bool write) noexcept {
    auto* t = static_cast<BorrowTable*>(table);
    auto held_it = t->by_array.find(array);
    if (held_it == t->by_array.end()) return;
    auto& held = held_it->second;
    // Of this array's acquisitions of this kind, the one with the array's present
    // key if there is one (its geometry unchanged), otherwise the oldest.
    const Span now = memory_span(t, array);
    PyObject* base_now = base_object(t, array);
    auto pick = held.end();
    for (auto h = held.begin(); h != held.end(); ++h) {
        if (h->write != write) continue;
        if (pick == held.end()) pick = h;
        if (h->base == base_now && h->span == now) { pick = h; break; }
    }
    if (pick == held.end()) return;
    const Held ended = *pick;
    held.erase(pick);
    if (held.empty()) t->by_array.erase(held_it);

    auto it = t->by_base.find(ended.base);
    if (it == t->by_base.end()) return;
    auto& regs = it->second;
    for (auto r = regs.begin(); r != regs.end(); ++r) {
        if (r->span != ended.span) continue;
        if (write && r->count == -1) { regs.erase(r); break; }
        if (!write && r->count > 0) {
            if (--r->count == 0) regs.erase(r);
            break;
        }
    }
    if (regs.empty()) t->by_base.erase(it);
}

std::int32_t acquire_read(void* t, PyObject* a) { return registry_acquire(t, a, false); }
std::int32_t acquire_write(void* t, PyObject* a) { return registry_acquire(t, a, true); }
void release_read(void* t, PyObject* a) { registry_release(t, a, false); }
void release_write(void* t, PyObject* a) { registry_release(t, a, true); }

void destroy_registry(PyObject* capsule) {
    auto* record = static_cast<BorrowRegistry*>(PyCapsule_GetPointer(capsule, registry_capsule_name));
    if (record == nullptr) {
        PyErr_Clear();
        return;
    }
    delete static_cast<BorrowTable*>(record->table);
    delete record;
}

BorrowRegistry* borrow_registry = nullptr;

Result<Unit> find_or_create_registry(void** api) {
    Result<PyRef> module = checked_new(PyImport_Import(multiarray_name));
    if (!module.ok()) return std::move(module.error());
    PyObject* m = module.value().get();
    PyObject* existing = PyObject_GetAttrString(m, registry_attribute);
    if (existing == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return PyError::fetch();
        PyErr_Clear();
        unsigned feature = reinterpret_cast<FeatureVersionFn>(api[211])();
        auto table = std::make_unique<BorrowTable>(BorrowTable{api, feature >= npy_2_0_feature_version, {}, {}});
        auto record = std::make_unique<BorrowRegistry>(
            BorrowRegistry{1, table.get(), acquire_read, acquire_write, release_read, release_write});
        PyObject* capsule = PyCapsule_New(record.get(), registry_capsule_name, destroy_registry);
        if (capsule == nullptr) return PyError::fetch();
        table.release();  // the capsule's destructor frees both from here on
        BorrowRegistry* made = record.release();
        PyRef owned = PyRef::steal(capsule);
        if (PyObject_SetAttrString(m, registry_attribute, capsule) < 0) return PyError::fetch();
        if (borrow_registry == nullptr) borrow_registry = made;
        return Unit{};
    }
    PyRef found = PyRef::steal(existing);
    // Only a capsule made for this record, by its name, is read as one: any other
    // capsule stored under the attribute holds something else entirely.
    if (Py_TYPE(existing) != &PyCapsule_Type)
        return PyError::described(PyExc_TypeError, "this version of the borrow registry is not supported");
    const char* name = PyCapsule_GetName(existing);
    if (name == nullptr && PyErr_Occurred()) return PyError::fetch();
    if (name == nullptr || std::strcmp(name, registry_capsule_name) != 0)
        return PyError::described(PyExc_TypeError, "this version of the borrow registry is not supported");
    auto* record = static_cast<BorrowRegistry*>(PyCapsule_GetPointer(existing, name));
    if (record == nullptr) return PyError::fetch();
    if (record->version < 1)
        return PyError::described(PyExc_TypeError, "this version of the borrow registry is not supported");
    if (borrow_registry == nullptr) borrow_registry = record;
    return Unit{};
}

BorrowRegistry* registry(void** api) {
    if (borrow_registry == nullptr) demand(find_or_create_registry(api), messages::borrow_checking);
    return borrow_registry;
}

}  // namespace

// ---- accepting the input ------------------------------------------------------

InputBorrow::InputBorrow(InputBorrow&& other) noexcept
    : array_(std::move(other.array_)), realigned_(std::move(other.realigned_)) {}

InputBorrow::~InputBorrow() {
    if (array_) borrow_registry->release_read(borrow_registry->table, array_.get());
}

namespace {

bool is_array(void** api, PyObject* object) {
    PyTypeObject* type = array_type(api);
    return Py_TYPE(object) == type || PyType_IsSubtype(Py_TYPE(object), type);
}

// Whether the array's elements are of this type, in native byte order.
Result<bool> has_type(void** api, PyObject* array, SampleType t) {
    PyObject* descr = fields(array)->descr;
    PyRef wanted = PyRef::steal(reinterpret_cast<DescrFromTypeFn>(api[45])(type_number(t)));
    if (!wanted) return PyError::fetch();
    return descr == wanted.get() || reinterpret_cast<EquivTypesFn>(api[182])(descr, wanted.get()) != 0;
}

// The read registration that an accepted array gets.
void register_read(void** api, PyObject* object) {
    BorrowRegistry* reg = registry(api);
    std::int32_t code = reg->acquire_read(reg->table, object);
    if (code == -1) raise_failure(messages::already_borrowed);
    if (code == out_of_memory && reg->acquire_read == acquire_read) throw std::bad_alloc();  // MemoryError
    if (code != 0) raise_failure("Unexpected return code " + std::to_string(code) + " from borrow checking API");
}

}  // namespace

Result<InputBorrow> extract_input_array(PyObject* object) {
    void** api = load_numpy_api();
    bool accepted = is_array(api, object);
    if (accepted) {
        Result<bool> f32 = has_type(api, object, SampleType::f32);
        if (!f32.ok()) return std::move(f32.error());
        accepted = f32.value();
    }
    if (!accepted)
        return PyError::described(PyExc_TypeError, "'" + type_qualname(Py_TYPE(object)) +
                                                       messages::not_a_float32_array);
    PyRef array = PyRef::borrow(object);
    register_read(api, object);
    return InputBorrow(std::move(array));
}

Result<SampleBorrow> extract_sample_array(PyObject* object) {
    void** api = load_numpy_api();
    if (is_array(api, object)) {
        for (SampleType t : {SampleType::u8, SampleType::u16, SampleType::f32}) {
            Result<bool> match = has_type(api, object, t);
            if (!match.ok()) return std::move(match.error());
            if (!match.value()) continue;
            PyRef array = PyRef::borrow(object);
            register_read(api, object);
            SampleBorrow out{InputBorrow(std::move(array)), SampleView{}};
            NpyArrayFields* f = fields(object);
            if (f->nd > static_cast<int>(max_rank)) raise_failure("unexpected dimensionality");
            SampleView& v = out.view;
            v.type = t;
            v.data = f->data;
            v.rank = static_cast<std::size_t>(f->nd);
            for (std::size_t k = 0; k < v.rank; ++k) {
                v.shape[k] = static_cast<std::uint64_t>(f->dimensions[k]);
                v.byte_strides[k] = f->strides[k];
            }
            return out;
        }
    }
    return PyError::described(PyExc_TypeError, "'" + type_qualname(Py_TYPE(object)) +
                                                   messages::not_a_sample_array);
}

// ---- views and copies -----------------------------------------------------------

InputView input_view(InputBorrow& borrow) {
    if (borrow.realigned_) return borrow.realigned_->view();
    NpyArrayFields* f = fields(borrow.array());
    if (f->nd > static_cast<int>(max_rank))
        raise_failure("unexpected dimensionality: NumPy is expected to limit arrays to 32 or fewer dimensions.\n"
                      "Please report this as a bug in tresvale.");
    const std::size_t rank = static_cast<std::size_t>(f->nd);
    bool element_aligned = reinterpret_cast<std::uintptr_t>(f->data) % alignof(float) == 0;
    std::uint64_t count = 1;
    for (std::size_t k = 0; k < rank; ++k) {
        count *= static_cast<std::uint64_t>(f->dimensions[k]);
        if (f->strides[k] % static_cast<Py_ssize_t>(sizeof(float)) != 0) element_aligned = false;
    }
    if (count == 0) element_aligned = true;  // nothing is ever read

    if (!element_aligned) {
        // Gather each element through its byte strides (row-major) into aligned memory.
        std::uint64_t shape[max_rank];
        for (std::size_t k = 0; k < rank; ++k) shape[k] = static_cast<std::uint64_t>(f->dimensions[k]);
        FloatArray copy = FloatArray::uninitialized(shape, rank);
        float* out = copy.origin();
        std::uint64_t index[max_rank] = {};
        for (std::uint64_t n = 0; n < count; ++n) {
            const char* p = f->data;
            for (std::size_t k = 0; k < rank; ++k) p += static_cast<Py_ssize_t>(index[k]) * f->strides[k];
            std::memcpy(out + n, p, sizeof(float));
            for (std::size_t k = rank; k-- > 0;) {
                if (++index[k] < shape[k]) break;
                index[k] = 0;
            }
        }
        borrow.realigned_.emplace(std::move(copy));
        return borrow.realigned_->view();
    }

    InputView v;
    v.rank = rank;
    const char* data = f->data;
    bool flipped[max_rank] = {};
    for (std::size_t k = 0; k < rank; ++k) {
        const Py_ssize_t s = f->strides[k];
        const Py_ssize_t n = f->dimensions[k];
        v.shape[k] = static_cast<std::uint64_t>(n);
        if (s >= 0) {
            v.strides[k] = s / static_cast<Py_ssize_t>(sizeof(float));
        } else {
            if (n > 0) data += s * (n - 1);
            v.strides[k] = -s / static_cast<Py_ssize_t>(sizeof(float));
            flipped[k] = true;
        }
    }
    const float* p = reinterpret_cast<const float*>(data);
    for (std::size_t k = 0; k < rank; ++k) {
        if (!flipped[k]) continue;
        if (v.shape[k] > 0) p += v.strides[k] * static_cast<std::int64_t>(v.shape[k] - 1);
        v.strides[k] = -v.strides[k];
    }
    v.data = p;
    return v;
}

FloatArray copy_input_view(const InputView& view) {
    FloatArray copy = FloatArray::pooled(view.shape.data(), view.rank);
    copy_row_major(view, copy.origin());
    return copy;
}

// ---- results -----------------------------------------------------------------------

namespace {

// A new C-ordered float32 array; NumPy's exception stays pending on failure.
PyObject* new_sample_array(void** api, const ResultImage& image, SampleType type) {
    const std::uint64_t shape[3] = {image.h, image.w, 3};
    const bool empty = image.element_count() == 0;
    Py_ssize_t dims[3], strides[3];
    Py_ssize_t stride = static_cast<Py_ssize_t>(sample_bytes(type));  // fits: the byte size was checked
    for (std::size_t k = image.rank; k-- > 0;) {
        dims[k] = static_cast<Py_ssize_t>(shape[k]);
        strides[k] = empty ? 0 : stride;  // an empty array has all strides 0
        if (!empty) stride *= static_cast<Py_ssize_t>(shape[k]);
    }
    PyObject* descr = reinterpret_cast<DescrFromTypeFn>(api[45])(type_number(type));
    if (descr == nullptr) return nullptr;
    return reinterpret_cast<NewFromDescrFn>(api[94])(array_type(api), descr, static_cast<int>(image.rank), dims,
                                                     strides, nullptr, 0, nullptr);
}

// NumPy could not create the array for a reason other than memory: its
// exception is printed and becomes an internal failure.
[[noreturn]] void raise_result_failure() {
    PyErr_Print();
    raise_failure(messages::python_api_call_failed);
}

}  // namespace

ResultArray ResultArray::create(const std::uint64_t* shape, std::size_t rank, SampleType type) {
    TV_ASSERT(rank == 2 || rank == 3);
    TV_ASSERT(rank == 2 || shape[2] == 3);
    const std::size_t bytes = checked_float_bytes(shape, rank) / sizeof(float) * sample_bytes(type);
    ResultArray r;
    r.type_ = type;
    r.target_.rank = rank;
    r.target_.h = shape[0];
    r.target_.w = shape[1];
    // No address space holds 2^57 bytes (x86-64 with five-level paging has
    // 2^56): such a size fails here as NumPy's allocation would, without asking
    // the allocator (which some, such as AddressSanitizer's, report).
    if (bytes >= std::size_t{1} << 57) raise_allocation_failure(bytes);
    if (bytes != 0) {
        r.charge_ = MemoryCharge(bytes);
        PyObject* out = new_sample_array(load_numpy_api(), r.target_, type);
        if (out == nullptr) {
            // As for every buffer of the module: "memory allocation of <bytes> bytes failed".
            if (!PyErr_ExceptionMatches(PyExc_MemoryError)) raise_result_failure();
            PyErr_Clear();
            raise_allocation_failure(bytes);
        }
        r.array_ = PyRef::steal(out);
        r.data_ = fields(out)->data;
        if (type == SampleType::f32) r.target_.data = reinterpret_cast<float*>(r.data_);
    }
    return r;
}

Result<PyObject*> ResultArray::finish() {
    if (!array_) {
        PyObject* out = new_sample_array(load_numpy_api(), target_, type_);
        if (out == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_MemoryError)) raise_result_failure();
            return PyError::fetch();  // NumPy's own MemoryError, for the array object
        }
        array_ = PyRef::steal(out);
    }
    return array_.release();
}

}  // namespace tresvale
