/*
 * Creates the update engine and manages its runs. Create calls Init, which finds the installation
 * row, makes the fetcher, loads the keys and fetches the build configuration, so an engine handed
 * to a caller has all of them. Start runs RunUpdate on a worker thread, and Cancel reaches it
 * through the engine's own flag, the process-wide g_CancelFlag and the downloader's shutdown.
 * m_finished is the gate between the threads: Start closes it, the worker opens it as its last
 * step, and Check refuses to work while it is closed.
 */
#include "content/engine/containerless_update.h"

#include "content/engine/containerless_update_impl.h"
#include "content/formats/product_tables.h"
#include "content/keys/pangolin_key.h"
#include "content/repair/file_hash.h"
#include "net/base/diag_log.h"

namespace quarn {

namespace {

constexpr const char* kChannel = "ContainerlessUpdate";

}  // namespace

std::unique_ptr<IContainerLessClientUpdate> IContainerLessClientUpdate::Create(
    const ContainerlessUpdateParams& params) {
  return Create(params, quarn_ContainerlessUpdate::DefaultContentFetcherFactory());
}

std::unique_ptr<IContainerLessClientUpdate> IContainerLessClientUpdate::Create(
    const ContainerlessUpdateParams& params, const quarn_ContainerlessUpdate::ContentFetcherFactory& factory) {
  auto engine = std::make_unique<ContainerLessClientUpdateImpl>(params);
  // A failed engine is destroyed on return, so the destructor has to cope with a missing fetcher
  // and a worker that was not started.
  if (!engine->Init(factory)) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "failed to create the Containerless object");
    return nullptr;
  }
  return engine;
}

ContainerLessClientUpdateImpl::ContainerLessClientUpdateImpl(const ContainerlessUpdateParams& params)
    : m_params(params) {}

ContainerLessClientUpdateImpl::~ContainerLessClientUpdateImpl() {
  // Comes first because the worker uses the fetcher and the flags. The join does not cancel:
  // destruction waits for the whole run unless Cancel was called before.
  if (m_worker.joinable()) m_worker.join();
  // The process-wide hash state belongs to one engine at a time.
  quarn_ContainerlessUpdate::ClearFileHashCache();
  g_CancelFlag.store(false);
  // The fetcher shuts its downloader and network down and joins its pump thread.
  m_fetcher.reset();
}

void ContainerLessClientUpdateImpl::ReportError(clupdater::ErrorCode code, const char* format,
                                                const std::string& argument) {
  if (!m_params.reporter) return;
  char text[200];
  tzl::DiagFormatter f(text, sizeof text, format);
  // A text without a placeholder gets no argument, so "no build configuration key specified" is
  // passed on as it stands.
  if (std::string_view(format).find('%') != std::string_view::npos) f.AppendString(argument);
  f.Finish();
  m_params.reporter->OnError(code, text);
}

// The reporter is asked first, then the cancel flag. A reporter's false does not set
// m_cancelRequested; it takes effect because the callers return E_CANCEL.
bool ContainerLessClientUpdateImpl::Announce(int code) {
  if (m_params.reporter && !m_params.reporter->OnProgress(code, nullptr, 0, 0, 0, 0, 0)) return false;
  return !CancelRequested();
}

// No key name means nothing to set up and counts as success. A name whose key loads empty removes
// the coder from the fetcher. Needs m_fetcher, and is called by Init and again by each check.
Result ContainerLessClientUpdateImpl::InitPangolinKey() {
  if (m_pangolinName.empty()) return E_SUCCESS;
  PangolinKey key;
  if (Result r = PangolinKey::Load(m_pangolinName, m_params.keyDirectory, &key)) return r;
  if (key.empty()) {
    m_coder.Reset();
    m_fetcher->SetContentCoder(nullptr);
    return E_SUCCESS;
  }
  m_coder = PangolinCoder(key.data(), key.size());
  // The fetcher gets the address of the member, so m_coder is filled first; the destructor
  // releases the fetcher before the members go.
  m_fetcher->SetContentCoder(&m_coder);
  return E_SUCCESS;
}

bool ContainerLessClientUpdateImpl::Init(const quarn_ContainerlessUpdate::ContentFetcherFactory& factory) {
  // Compared as text: two spellings of one folder count as different, and the old build's files
  // are then not prepared for removal.
  m_sameDirectory = m_params.sourceDirectory == m_params.installDirectory;
  const InstallInfoEntry* row =
      m_params.installationInfo ? m_params.installationInfo->FindByBranch(m_params.branch) : nullptr;
  if (!row) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "missing installation info");
    return false;
  }
  quarn_ContainerlessUpdate::ContentFetcherConfig config;
  row->GetServerUrls(&config.serverUrls);
  config.listener = m_params.downloadListener;
  config.downloaderFlag = m_params.downloaderFlag != 0;
  config.cdnPath = row->CDNPath;
  config.reporter = m_params.reporter;
  // This and the keyring are handed over by address; both are members and outlive the fetcher,
  // which the destructor resets explicitly.
  config.cancelRequested = &m_cancelRequested;
  config.keyService = &m_keyRing;
  // An empty factory leaves m_fetcher null and ends in the same failure as a factory that returns
  // nothing.
  if (factory) m_fetcher = factory(config);
  if (!m_fetcher) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "failed to create downloader");
    return false;
  }
  m_pangolinName = row->Pangolin;
  m_cdnPath = row->CDNPath;
  m_buildConfigKey = row->BuildKey;
  m_cdnConfigKey = row->CDNKey;
  m_tags = row->Tags;

  TZL_LOG(tzl::DIAG_INFO, kChannel, "build %s, cdn %s", m_buildConfigKey, m_cdnConfigKey);
  if (!m_params.oldBuildConfigKey.empty()) {
    TZL_LOG(tzl::DIAG_INFO, kChannel, "old-build %s", m_params.oldBuildConfigKey);
  }
  TZL_LOG(tzl::DIAG_INFO, kChannel, "path %s", m_params.installDirectory);

  // Has to follow the fetcher's creation, which receives the coder, and precede the first fetch,
  // which may need it.
  if (InitPangolinKey() != E_SUCCESS) {
    ReportError(clupdater::KeyError, "Failed to initialize with the pangolin key - %s", m_pangolinName);
    return false;
  }
  if (!m_params.keyringText.empty() &&
      m_keyRing.Parse(m_params.keyringText.data(), m_params.keyringText.size()) != E_SUCCESS) {
    ReportError(clupdater::KeyringError, "Failed to initialize with the keyring buffer");
    return false;
  }
  if (m_params.reporter &&
      !m_params.reporter->OnProgress(quarn_ContainerlessUpdate::PROGRESS_BUILD_CONFIG, nullptr, 0, 0, 0, 0, 0)) {
    return false;
  }
  if (m_buildConfigKey.empty()) {
    ReportError(clupdater::BuildConfigError, "no build configuration key specified");
    return false;
  }
  const Result r = m_fetcher->FetchBuildConfig(&m_buildConfig, m_buildConfigKey);
  if (r != E_SUCCESS) {
    // E_DATA_ERROR is reported as a key error, every other failure as a build configuration error.
    ReportError(r == E_DATA_ERROR ? clupdater::KeyError : clupdater::BuildConfigError,
                "Failed to fetch Build config - %s", m_buildConfigKey.ToHex());
    return false;
  }
  return true;
}

bool ContainerLessClientUpdateImpl::Start() {
  if (!m_finished.load(std::memory_order_acquire)) return true;
  // A finished run's worker is joined before the next one starts.
  if (m_worker.joinable()) m_worker.join();
  m_succeeded.store(false);
  m_cancelRequested.store(false);
  // A cancel of an earlier run must not stop this run's hashing.
  g_CancelFlag.store(false);
  // Must precede the thread's creation: a worker that finished at once would otherwise have its
  // true overwritten, and the engine would seem to run forever.
  m_finished.store(false, std::memory_order_release);
  m_worker = std::thread(&ContainerLessClientUpdateImpl::UpdateThreadMain, this);
  return true;
}

void ContainerLessClientUpdateImpl::Cancel() {
  // The exchange lets the first call of a run do the work; later ones return at once until Start
  // clears the flag.
  if (m_cancelRequested.exchange(true)) return;
  g_CancelFlag.store(true);
  TZL_LOG(tzl::DIAG_INFO, kChannel, "Cancel updating...");
  if (m_fetcher) m_fetcher->ShutdownDownloader();
}

bool ContainerLessClientUpdateImpl::IsRunning(bool* succeeded) {
  // The worker sets succeeded before finished: read finished first.
  const bool finished = m_finished.load(std::memory_order_acquire);
  if (succeeded) *succeeded = m_succeeded.load(std::memory_order_acquire);
  return !finished;
}

bool ContainerLessClientUpdateImpl::Check() {
  if (!m_finished.load(std::memory_order_acquire)) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "Check refused: an update is running");
    return false;
  }
  const Result r = RunCheck();
  // A cancelled check also answers true, so the caller cannot tell it from one that found every
  // file in order.
  return r == E_SUCCESS || r == E_CANCEL;
}

tzl::Downloader* ContainerLessClientUpdateImpl::GetDownloader() {
  return m_fetcher ? m_fetcher->GetDownloader() : nullptr;
}

void ContainerLessClientUpdateImpl::UpdateThreadMain() {
  const Result r = RunUpdate();
  if (r == E_SUCCESS) {
    m_succeeded.store(true, std::memory_order_release);
  } else if (r == E_CANCEL) {
    TZL_LOG(tzl::DIAG_INFO, kChannel, "Update cancelled.");
  } else {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "Update failed. - %s", ResultName(r));
  }
  // The run is over: its cancel no longer concerns anyone's hashing.
  g_CancelFlag.store(false);
  // The release pairs with the acquire in IsRunning: a caller that sees the run finished also sees
  // its m_succeeded.
  m_finished.store(true, std::memory_order_release);
}

}  // namespace quarn
