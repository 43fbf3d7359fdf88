// ONNX Runtime through its C API, loaded at run time: the library is opened with dlopen from a
// located path, never linked, so the program starts (and everything but local OCR works) on a
// machine without it. Nothing of ONNX Runtime's own headers leaks out of this module.
//
// A loaded library and its environment live until the process ends (ONNX Runtime cannot be
// unloaded safely once it has started its threads). A ModelSession is shared: whoever runs it keeps
// a shared_ptr, so the session is destroyed only after its last run has finished.
//
// Safe for concurrent use: LoadOrtRuntime may be called from several threads; one session may run
// on several threads at once (ONNX Runtime's Run is thread-safe).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "runtime/error.h"

namespace pelora::documents {

class OrtRuntime;

// A model's declared input or output: its name and dimensions (0 or less: dynamic).
struct TensorInfo {
  std::string name;
  std::vector<int64_t> dims;
};

struct ModelSessionOptions {
  int intra_op_threads = 2;
  int inter_op_threads = 1;
  // Whether a run takes one block planned for all its tensors at once (quicker where the input's
  // shape repeats), rather than each tensor's memory from the arena as it is needed.
  bool memory_pattern = true;
};

class ModelSession {
 public:
  ~ModelSession();
  ModelSession(const ModelSession&) = delete;
  ModelSession& operator=(const ModelSession&) = delete;

  // Declared inputs and outputs, in the model's order; both hold at least one entry.
  const std::vector<TensorInfo>& inputs() const { return inputs_; }
  const std::vector<TensorInfo>& outputs() const { return outputs_; }

  // Runs the model on its first input and first output with default run options: the input tensor
  // wraps `input` (shape `in_shape`), the output tensor wraps `output` (shape `out_shape`, whose
  // element count must equal output.size()). Fails with ONNX Runtime's message (a shape that does
  // not match the model, for instance).
  Status Run(std::span<const float> input, std::span<const int64_t> in_shape, std::span<float> output,
             std::span<const int64_t> out_shape) const;

 private:
  friend Result<std::shared_ptr<ModelSession>> OpenModelSession(const std::shared_ptr<OrtRuntime>&,
                                                                const std::string&, const ModelSessionOptions&);
  struct Impl;
  explicit ModelSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::vector<TensorInfo> inputs_;
  std::vector<TensorInfo> outputs_;
};

// Opens the library at `path` (RTLD_NOW | RTLD_LOCAL), checks that it serves the C API version this
// program was built against and makes its environment. A library already loaded from that path is
// handed out again. Fails with dlopen's message, "OrtGetApiBase not found: ...", "ONNX Runtime <v>
// does not serve API version <n>", or the environment's error; a failure is not remembered, so the
// next call tries again.
Result<std::shared_ptr<OrtRuntime>> LoadOrtRuntime(const std::string& path);

// The version text of a loaded library ("1.29.0").
std::string OrtVersion(const OrtRuntime& rt);

// Opens a session over the model file and reads its declared inputs and outputs. Fails with ONNX
// Runtime's message when the file cannot be loaded, or with "model declares no input" / "model
// declares no output".
Result<std::shared_ptr<ModelSession>> OpenModelSession(const std::shared_ptr<OrtRuntime>& rt,
                                                       const std::string& model_path,
                                                       const ModelSessionOptions& options);

}  // namespace pelora::documents
