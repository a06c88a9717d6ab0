// The voice-activity model: Silero VAD v5 on ONNX Runtime's C API, loaded at run time.
//
// The library is loaded at run time (a program linked against one ONNX Runtime release refuses
// another) and asked for API version 22 by number: the headers are of a newer release, whose
// ORT_API_VERSION the 1.22 library refuses. One environment is shared by the models alive at a
// time; each model has its own session (CPU only, one intra-op and one inter-op thread, no
// spinning: an idle spinning pool burns a core) made from the model bytes embedded in the
// program. Tensors are views of the model's own buffers, so a frame costs no allocation.

#include <onnxruntime_c_api.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "gate/gate.hpp"
#include "gate/silero.hpp"
#include "platform/library.hpp"
#include "runtime/log.hpp"

extern "C" {
extern const unsigned char ulo_vad_model_start[];
extern const unsigned char ulo_vad_model_end[];
}

namespace ulo_lib::gate {

namespace {

namespace log = ulo::log;

constexpr std::uint32_t kOrtApi = 22;
constexpr std::size_t kContext = 64;  // samples of the previous frame in front of each frame
constexpr std::size_t kInput = kContext + kFrame;
constexpr std::size_t kState = 2 * 1 * 128;

std::string library_path() {
  if (const char* p = std::getenv("TOLVEX_ORT_LIBRARY"); p && *p) return p;
  return ULO_ORT_LIBRARY;
}

// The process-wide runtime: the API table and one environment, released with the last model.
struct OrtRuntime {
  const OrtApi* api = nullptr;
  OrtEnv* env = nullptr;
  ~OrtRuntime() {
    if (env) api->ReleaseEnv(env);
  }
};

// Turns a status into an error text (and releases it).
std::optional<std::string> failed(const OrtApi* api, OrtStatus* st, std::string_view what) {
  if (!st) return std::nullopt;
  std::string msg = fmt::format("{}: {}", what, api->GetErrorMessage(st));
  api->ReleaseStatus(st);
  return msg;
}

ulo::Result<const OrtApi*> load_api() {
  // The library stays loaded for the program's life: ONNX Runtime does not support unloading.
  static std::mutex m;
  static std::map<std::string, const OrtApi*> loaded;
  auto path = library_path();
  std::lock_guard l(m);
  if (auto it = loaded.find(path); it != loaded.end()) return it->second;
  auto lib = ulo::platform::SharedLibrary::open(path);
  if (!lib) return ulo::Error(fmt::format("opening ONNX Runtime {}: {}", path, lib.error().message()));
  using GetApiBase = const OrtApiBase* (*)();
  auto get_base = reinterpret_cast<GetApiBase>(lib->symbol("OrtGetApiBase"));
  if (!get_base) {
    lib->close();
    return ulo::Error(fmt::format("{} is not ONNX Runtime (no OrtGetApiBase)", path));
  }
  const OrtApiBase* base = get_base();
  const OrtApi* a = base ? base->GetApi(kOrtApi) : nullptr;
  if (!a) {
    std::string version = base && base->GetVersionString ? base->GetVersionString() : "?";
    lib->close();
    return ulo::Error(fmt::format("ONNX Runtime {} at {} does not offer API version {}", version, path, kOrtApi));
  }
  loaded[path] = a;
  return a;
}

ulo::Result<std::shared_ptr<OrtRuntime>> runtime() {
  static std::mutex m;
  static std::weak_ptr<OrtRuntime> cached;
  auto api = load_api();
  if (!api) return api.error();
  std::lock_guard l(m);
  if (auto rt = cached.lock(); rt && rt->api == *api) return rt;
  auto rt = std::make_shared<OrtRuntime>();
  rt->api = *api;
  if (auto e =
          failed(rt->api, rt->api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "default", &rt->env), "creating the runtime"))
    return ulo::Error(*e);
  cached = rt;
  return rt;
}

class SileroModel final : public VoiceModel {
public:
  explicit SileroModel(std::shared_ptr<OrtRuntime> rt) : rt_(std::move(rt)), api_(rt_->api) {}

  ~SileroModel() override {
    for (OrtValue* v : {input_, sr_, prob_, state_[0], state_[1]})
      if (v) api_->ReleaseValue(v);
    if (session_) api_->ReleaseSession(session_);
    if (mem_) api_->ReleaseMemoryInfo(mem_);
  }

  std::optional<std::string> init(std::span<const unsigned char> model) {
    OrtSessionOptions* opts = nullptr;
    if (auto e = failed(api_, api_->CreateSessionOptions(&opts), "session options")) return e;
    std::optional<std::string> err;
    if (!err) err = failed(api_, api_->SetSessionGraphOptimizationLevel(opts, ORT_ENABLE_ALL), "session options");
    if (!err) err = failed(api_, api_->SetIntraOpNumThreads(opts, 1), "session options");
    if (!err) err = failed(api_, api_->SetInterOpNumThreads(opts, 1), "session options");
    if (!err)
      err = failed(api_, api_->AddSessionConfigEntry(opts, "session.intra_op.allow_spinning", "0"), "session options");
    if (!err)
      err = failed(api_, api_->AddSessionConfigEntry(opts, "session.inter_op.allow_spinning", "0"), "session options");
    if (!err)
      err = failed(api_, api_->CreateSessionFromArray(rt_->env, model.data(), model.size(), opts, &session_),
                   "reading the model");
    api_->ReleaseSessionOptions(opts);
    if (err) return err;

    if (auto e = check_names()) return e;
    if (auto e = failed(api_, api_->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &mem_), "memory info"))
      return e;

    const std::array<std::int64_t, 2> input_shape{1, static_cast<std::int64_t>(kInput)};
    const std::array<std::int64_t, 3> state_shape{2, 1, 128};
    const std::array<std::int64_t, 2> prob_shape{1, 1};
    const std::array<std::int64_t, 1> sr_shape{1};
    if (auto e = tensor(input_buf_.data(), input_buf_.size(), input_shape.data(), input_shape.size(), &input_))
      return e;
    for (int i = 0; i < 2; ++i)
      if (auto e =
              tensor(state_buf_[i].data(), state_buf_[i].size(), state_shape.data(), state_shape.size(), &state_[i]))
        return e;
    if (auto e = tensor(prob_buf_.data(), prob_buf_.size(), prob_shape.data(), prob_shape.size(), &prob_)) return e;
    // The sample rate is a scalar in the v5 model; a model that wants [1] gets [1].
    const std::size_t sr_rank = sr_rank_;
    if (auto e = failed(api_,
                        api_->CreateTensorWithDataAsOrtValue(mem_, &sr_value_, sizeof(sr_value_), sr_shape.data(),
                                                             sr_rank, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &sr_),
                        "making a tensor"))
      return e;
    return std::nullopt;
  }

  float probability(std::span<const std::int16_t, kFrame> frame) override {
    std::memcpy(input_buf_.data(), context_.data(), kContext * sizeof(float));
    for (std::size_t i = 0; i < kFrame; ++i) input_buf_[kContext + i] = static_cast<float>(frame[i]) / 32768.0f;
    std::memcpy(context_.data(), input_buf_.data() + kFrame, kContext * sizeof(float));

    const char* in_names[] = {"input", "state", "sr"};
    const char* out_names[] = {"output", "stateN"};
    const OrtValue* inputs[] = {input_, state_[cur_], sr_};
    OrtValue* outputs[] = {prob_, state_[1 - cur_]};
    if (auto e = failed(api_, api_->Run(session_, nullptr, in_names, inputs, 3, out_names, 2, outputs),
                        "running the voice model")) {
      if (!run_failed_) log::error(log::kGate, "{}", *e);
      run_failed_ = true;
      return 0.0f;
    }
    cur_ = 1 - cur_;  // the new state becomes the next input
    return prob_buf_[0];
  }

private:
  std::optional<std::string> tensor(float* data, std::size_t count, const std::int64_t* shape, std::size_t rank,
                                    OrtValue** out) {
    return failed(api_,
                  api_->CreateTensorWithDataAsOrtValue(mem_, data, count * sizeof(float), shape, rank,
                                                       ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, out),
                  "making a tensor");
  }

  // The model must have the inputs input, state and sr and the outputs output and stateN.
  std::optional<std::string> check_names() {
    OrtAllocator* alloc = nullptr;
    if (auto e = failed(api_, api_->GetAllocatorWithDefaultOptions(&alloc), "allocator")) return e;
    auto names = [&](bool inputs) -> ulo::Result<std::vector<std::string>> {
      std::size_t n = 0;
      auto st = inputs ? api_->SessionGetInputCount(session_, &n) : api_->SessionGetOutputCount(session_, &n);
      if (auto e = failed(api_, st, "model signature")) return ulo::Error(*e);
      std::vector<std::string> out;
      for (std::size_t i = 0; i < n; ++i) {
        char* name = nullptr;
        st = inputs ? api_->SessionGetInputName(session_, i, alloc, &name)
                    : api_->SessionGetOutputName(session_, i, alloc, &name);
        if (auto e = failed(api_, st, "model signature")) return ulo::Error(*e);
        out.emplace_back(name);
        if (OrtStatus* fs = api_->AllocatorFree(alloc, name)) api_->ReleaseStatus(fs);
      }
      return out;
    };
    auto in = names(true);
    if (!in) return in.error().message();
    auto out = names(false);
    if (!out) return out.error().message();
    auto has = [](const std::vector<std::string>& v, std::string_view n) {
      return std::find(v.begin(), v.end(), n) != v.end();
    };
    if (!has(*in, "input") || !has(*in, "state") || !has(*in, "sr") || !has(*out, "output") || !has(*out, "stateN"))
      return std::string("the model is not a Silero VAD v5 model (inputs input, state, sr; outputs output, stateN)");
    // The rank of "sr" (0 in v5).
    for (std::size_t i = 0; i < in->size(); ++i) {
      if ((*in)[i] != "sr") continue;
      OrtTypeInfo* ti = nullptr;
      if (auto e = failed(api_, api_->SessionGetInputTypeInfo(session_, i, &ti), "model signature")) return e;
      const OrtTensorTypeAndShapeInfo* tsi = nullptr;
      std::optional<std::string> e = failed(api_, api_->CastTypeInfoToTensorInfo(ti, &tsi), "model signature");
      if (!e && tsi) e = failed(api_, api_->GetDimensionsCount(tsi, &sr_rank_), "model signature");
      api_->ReleaseTypeInfo(ti);
      if (e) return e;
      if (sr_rank_ > 1) return std::string("the model's sample rate input is not a scalar");
    }
    return std::nullopt;
  }

  std::shared_ptr<OrtRuntime> rt_;
  const OrtApi* api_;
  OrtSession* session_ = nullptr;
  OrtMemoryInfo* mem_ = nullptr;
  OrtValue* input_ = nullptr;
  OrtValue* sr_ = nullptr;
  OrtValue* prob_ = nullptr;
  std::array<OrtValue*, 2> state_{nullptr, nullptr};
  std::array<float, kInput> input_buf_{};
  std::array<float, kContext> context_{};
  std::array<std::array<float, kState>, 2> state_buf_{};
  std::array<float, 1> prob_buf_{};
  std::int64_t sr_value_ = 16000;
  std::size_t sr_rank_ = 0;
  int cur_ = 0;
  bool run_failed_ = false;
};

}  // namespace

std::span<const unsigned char> embedded_model() {
  return {ulo_vad_model_start, static_cast<std::size_t>(ulo_vad_model_end - ulo_vad_model_start)};
}

ulo::Result<std::unique_ptr<VoiceModel>> load_voice_model_from(std::span<const unsigned char> model) {
  auto rt = runtime();
  if (!rt) return rt.error();
  auto m = std::make_unique<SileroModel>(std::move(*rt));
  if (auto e = m->init(model)) return ulo::Error(*e);
  return std::unique_ptr<VoiceModel>(std::move(m));
}

ulo::Result<std::unique_ptr<VoiceModel>> load_voice_model() { return load_voice_model_from(embedded_model()); }

bool ort_api_available() { return load_api().ok(); }

}  // namespace ulo_lib::gate
