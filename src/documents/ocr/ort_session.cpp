/*
 * Opens an inference library at run time, caches it by path and runs float tensors through models
 * loaded with it. The exported function OrtGetApiBase yields a table of function pointers, and
 * each later library call goes through that table. A failed call returns a status object that must
 * be released, so the code turns it into an error text at once or carries it past the cleanup
 * first. Sessions share ownership of their runtime, because releasing a session needs the table
 * too.
 */
#include "documents/ocr/ort_session.h"

#include <dlfcn.h>

#include <map>
#include <mutex>

#include <onnxruntime_c_api.h>

#if defined(__SANITIZE_ADDRESS__)
// ONNX Runtime keeps a few bytes of its own until the process ends, which LeakSanitizer reports at
// exit in the sanitizer build; they are not ours to free. Weak: the hook is one per process, and a
// test program that links this library may bring suppressions of its own.
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }
#endif

namespace pelora::documents {

// Filled in by LoadOrtRuntime before it is handed out and not written afterwards, so sessions on
// several threads read it without a lock.
class OrtRuntime {
 public:
  void* handle = nullptr;  // never closed: see the header
  const OrtApi* api = nullptr;
  OrtEnv* env = nullptr;
  // Describes plain CPU memory; Run passes it along when it wraps the caller's buffers as tensors.
  OrtMemoryInfo* cpu_memory = nullptr;
  std::string version;
};

namespace {

// The message of a failed call, releasing the status.
Error statusError(const OrtApi* api, OrtStatus* status) {
  // The message belongs to the status, so it is copied before the release.
  std::string msg = api->GetErrorMessage(status);
  api->ReleaseStatus(status);
  return Error::New(msg);
}

// Success, or the failed call's message.
Status check(const OrtApi* api, OrtStatus* status) {
  if (status != nullptr) return Fail(statusError(api, status));
  return Ok();
}

std::mutex& loadedMu() {
  static std::mutex mu;  // guards loaded()
  return mu;
}
// Libraries loaded so far, by path; guarded by loadedMu().
std::map<std::string, std::shared_ptr<OrtRuntime>>& loaded() {
  // Allocated once and not deleted, so no destructor runs at exit while other threads may still
  // use a runtime.
  static auto* m = new std::map<std::string, std::shared_ptr<OrtRuntime>>();
  return *m;
}

// Entry i of the result is the model's input or output i. A count of zero gives an empty list,
// which OpenModelSession turns into an error.
Result<std::vector<TensorInfo>> readInfos(const OrtApi* api, OrtSession* session, bool inputs) {
  OrtAllocator* alloc = nullptr;
  TRY(check(api, api->GetAllocatorWithDefaultOptions(&alloc)));
  size_t count = 0;
  TRY(check(api, inputs ? api->SessionGetInputCount(session, &count) : api->SessionGetOutputCount(session, &count)));
  std::vector<TensorInfo> out;
  for (size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    TRY(check(api, inputs ? api->SessionGetInputName(session, i, alloc, &name)
                        : api->SessionGetOutputName(session, i, alloc, &name)));
    TensorInfo info{name, {}};
    // The name came from the library's allocator and goes back to it; `info` already holds a copy.
    // A failure to free is dropped, but its status still has to be released.
    if (OrtStatus* freed = api->AllocatorFree(alloc, name)) api->ReleaseStatus(freed);
    OrtTypeInfo* type = nullptr;
    TRY(check(api, inputs ? api->SessionGetInputTypeInfo(session, i, &type)
                        : api->SessionGetOutputTypeInfo(session, i, &type)));
    const OrtTensorTypeAndShapeInfo* tensor = nullptr;
    OrtStatus* st = api->CastTypeInfoToTensorInfo(type, &tensor);
    // The cast leaves `tensor` null for a type that is not a tensor, such as a sequence; its dims
    // then stay empty.
    if (st == nullptr && tensor != nullptr) {
      size_t n = 0;
      st = api->GetDimensionsCount(tensor, &n);
      if (st == nullptr) {
        info.dims.resize(n);
        st = api->GetDimensions(tensor, info.dims.data(), n);
      }
    }
    // `tensor` points into `type`, so this waits until the dimensions are copied, and comes before
    // the error check so that both outcomes release it.
    api->ReleaseTypeInfo(type);
    if (st != nullptr) return Fail(statusError(api, st));
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<OrtRuntime>> LoadOrtRuntime(const std::string& path) {
  // Held through the whole load, so two callers with the same path cannot both open it; callers
  // with other paths wait as well.
  std::lock_guard lock(loadedMu());
  if (auto it = loaded().find(path); it != loaded().end()) return it->second;

  auto rt = std::make_shared<OrtRuntime>();
  rt->handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (rt->handle == nullptr) {
    const char* why = dlerror();
    return Fail(why != nullptr ? why : "dlopen failed");
  }
  using GetApiBaseFn = const OrtApiBase* (*)();
  // Clears any older error, so the text read below belongs to dlsym.
  dlerror();
  auto get_base = reinterpret_cast<GetApiBaseFn>(dlsym(rt->handle, "OrtGetApiBase"));
  if (get_base == nullptr) {
    const char* why = dlerror();
    std::string msg = fmt::format("OrtGetApiBase not found: {}", why != nullptr ? why : "no such symbol");
    // Not ONNX Runtime: this library will never serve, so it is let go again (which frees `why`).
    dlclose(rt->handle);
    return Fail(msg);
  }
  const OrtApiBase* base = get_base();
  rt->version = base->GetVersionString();
  rt->api = base->GetApi(ORT_API_VERSION);
  if (rt->api == nullptr)
    return Failf("ONNX Runtime {} does not serve API version {}", rt->version, ORT_API_VERSION);
  TRY(check(rt->api, rt->api->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "pelora-ocr", &rt->env)));
  TRY(check(rt->api, rt->api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &rt->cpu_memory)));
  // Stored last, so the map holds only runtimes whose table, environment and memory description
  // are all set.
  loaded()[path] = rt;
  return rt;
}

std::string OrtVersion(const OrtRuntime& rt) { return rt.version; }

struct ModelSession::Impl {
  std::shared_ptr<OrtRuntime> rt;
  OrtSession* session = nullptr;
};

ModelSession::ModelSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ModelSession::~ModelSession() {
  if (impl_ && impl_->session != nullptr) impl_->rt->api->ReleaseSession(impl_->session);
}

Result<std::shared_ptr<ModelSession>> OpenModelSession(const std::shared_ptr<OrtRuntime>& rt,
                                                       const std::string& model_path,
                                                       const ModelSessionOptions& options) {
  const OrtApi* api = rt->api;
  OrtSessionOptions* opts = nullptr;
  TRY(check(api, api->CreateSessionOptions(&opts)));
  // The first failure skips the later steps, and `opts` is released at one place whatever
  // happened.
  OrtStatus* st = api->SetIntraOpNumThreads(opts, options.intra_op_threads);
  if (st == nullptr) st = api->SetInterOpNumThreads(opts, options.inter_op_threads);
  // Memory patterns are on by default, so only switching them off takes a call.
  if (st == nullptr && !options.memory_pattern) st = api->DisableMemPattern(opts);
  auto impl = std::make_unique<ModelSession::Impl>();
  impl->rt = rt;
  if (st == nullptr) st = api->CreateSession(rt->env, model_path.c_str(), opts, &impl->session);
  api->ReleaseSessionOptions(opts);
  if (st != nullptr) return Fail(statusError(api, st));
  // From here the destructor releases the session, also on the early returns below.
  std::shared_ptr<ModelSession> s(new ModelSession(std::move(impl)));
  s->inputs_ = TRY(readInfos(api, s->impl_->session, true));
  s->outputs_ = TRY(readInfos(api, s->impl_->session, false));
  if (s->inputs_.empty()) return Fail("model declares no input");
  if (s->outputs_.empty()) return Fail("model declares no output");
  return s;
}

Status ModelSession::Run(std::span<const float> input, std::span<const int64_t> in_shape, std::span<float> output,
                         std::span<const int64_t> out_shape) const {
  const OrtApi* api = impl_->rt->api;
  OrtValue* in = nullptr;
  OrtValue* out = nullptr;
  // The input is only read; ONNX Runtime's signature takes a non-const pointer.
  OrtStatus* st = api->CreateTensorWithDataAsOrtValue(
      impl_->rt->cpu_memory, const_cast<float*>(input.data()), input.size_bytes(), in_shape.data(), in_shape.size(),
      ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &in);
  // The tensor wraps the caller's buffer without copying: a shape of {1, 40, 100} needs 4000
  // floats, or 16000 bytes.
  if (st == nullptr)
    st = api->CreateTensorWithDataAsOrtValue(impl_->rt->cpu_memory, output.data(), output.size_bytes(),
                                             out_shape.data(), out_shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
                                             &out);
  if (st == nullptr) {
    // front() relies on OpenModelSession having refused models without an input or output.
    const char* in_name = inputs_.front().name.c_str();
    const char* out_name = outputs_.front().name.c_str();
    // `out` is already set, so the results are written straight into the caller's buffer.
    st = api->Run(impl_->session, nullptr, &in_name, &in, 1, &out_name, 1, &out);
  }
  // Frees the wrappers only; the buffers stay with the caller.
  if (in != nullptr) api->ReleaseValue(in);
  if (out != nullptr) api->ReleaseValue(out);
  if (st != nullptr) return Fail(statusError(api, st));
  return Ok();
}

}  // namespace pelora::documents
