// Reading the store's two files: at opening, and again when either changed
// behind the store's back; the archive files the journal names; a new journal.
#include <spdlog/spdlog.h>

#include <map>

#include "core/store/pending_store.h"
#include "toolkit/base64.h"

namespace korvana::store {
namespace {

StatusOr<Json> parse_object(const std::string& path, const std::string& text) {
  Json object;
  try {
    object = Json::parse(text);
  } catch (const Json::exception& e) {
    return Status::Corruption("O arquivo de pendências " + path +
                              " não contém JSON válido: " + e.what());
  }
  if (!object.is_object())
    return Status::Corruption("O arquivo de pendências " + path + " não contém um objeto JSON");
  return object;
}

// The XML a saved result carries, decoded; Corruption when it cannot be.
StatusOr<std::string> archived_xml(std::string_view member) {
  try {
    const Json value = Json::parse(journal::member_value(member));
    return nfe::Base64Decode(value.value("xmlBase64", ""));
  } catch (const std::exception& e) {  // the JSON reader's and the decoder's failures
    return Status::Corruption(e.what());
  }
}

}  // namespace

// The two files as the store last left them, or read again.
Status PendingStore::make_current() {
  if (loaded_) {
    bool in_flight;
    {
      std::lock_guard<std::mutex> lock(mu_);
      in_flight = snapshot_in_flight_;
    }
    FileId snapshot, journal;
    const bool same_snapshot =
        in_flight || (env_->GetFileId(path_, &snapshot).ok() && snapshot == snapshot_id_);
    // No journal yet (nothing saved since the store was opened): none may appear.
    const bool same_journal =
        env_->GetFileId(journal_path_, &journal).ok() &&
        (journal_ ? journal.exists && journal.device == journal_id_.device &&
                        journal.file == journal_id_.file && journal.size == journal_id_.size
                  : !journal.exists);
    if (!same_snapshot || !same_journal) loaded_ = false;
  }
  return loaded_ ? Status::OK() : recover();
}

Status PendingStore::recover() {
  loaded_ = false;
  ++generation_;
  journal_.reset();
  entries_.clear();
  index_.clear();
  lines_.clear();

  std::string jtext;
  Status js = env_->ReadFile(journal_path_, &jtext);
  if (!js.ok() && !js.IsNotFound()) return js;
  journal::Parsed parsed = journal::parse(jtext);

  // Identity first, bytes after: a change in between shows next time.
  FileId sid;
  Status s = env_->GetFileId(path_, &sid);
  if (!s.ok()) return s;
  std::string text;
  s = env_->ReadFile(path_, &text);
  const bool exists = !s.IsNotFound();
  if (exists && !s.ok()) return s;
  trusted_ = false;
  if (exists) {
    if (parsed.snapshot && parsed.snapshot->size == text.size() &&
        parsed.snapshot->sum == journal::sum(text)) {
      trusted_ = journal::scan_snapshot(text, [this](std::string id, std::string_view member) {
        set(id, std::make_shared<const std::string>(member));
      });
      if (!trusted_) {
        entries_.clear();
        index_.clear();
      }
    }
    if (!trusted_) {
      StatusOr<Json> object = parse_object(path_, text);
      if (!object.ok()) return object.status();
      for (auto& [key, value] : object->items())
        set(key, std::make_shared<const std::string>(journal::member(key, value)));
    }
  }
  text.clear();
  text.shrink_to_fit();

  for (const auto& r : parsed.records) {
    if (r.save) {
      set(r.id, std::make_shared<const std::string>(r.member));
    } else if (auto it = index_.find(r.id); it != index_.end()) {
      entries_.erase(it->second);
      index_.erase(it);
    }
    lines_.push_back(Line{r.line, r.archive});
  }
  recover_archives(parsed.records);

  const std::optional<journal::Mark> mark =
      parsed.header_ok ? parsed.snapshot : std::optional<journal::Mark>();
  if (!js.IsNotFound() && (!parsed.header_ok || parsed.cut)) {
    // Not the store's, or cut short by a crash: the whole records written
    // anew, so later appends follow a whole line.
    Status w = write_journal(mark, 0);
    if (!w.ok()) return w;
  } else if (js.IsNotFound()) {
    mark_ = std::nullopt;  // made by the first save
  } else {
    Status o = env_->OpenAppendFile(journal_path_, &journal_);
    if (o.ok()) o = env_->GetFileId(journal_path_, &journal_id_);
    if (!o.ok()) return o;
    mark_ = mark;
  }
  snapshot_id_ = sid;
  loaded_ = true;
  watch_high_water();
  if (!lines_.empty() || (exists && !trusted_)) need_compact_ = true;
  return Status::OK();
}

// Every archive file a record names holds the XML of the last result saved
// with it; one that is missing or different (a crash or power cut before the
// system wrote it out) is written again, flushed.
void PendingStore::recover_archives(const std::vector<journal::Record>& records) {
  std::map<std::string, const journal::Record*> last;
  for (const auto& r : records)
    if (r.save && !r.archive.empty()) last[r.archive] = &r;
  for (const auto& [path, r] : last) {
    StatusOr<std::string> expected = archived_xml(r->member);
    Status st = expected.status();
    if (st.ok()) {
      std::string actual;
      if (env_->ReadFile(path, &actual).ok() && actual == *expected) continue;
      st = env_->CreateDirs(DirName(path));
      if (st.ok()) st = gravar_xml(env_, ArquivoXml{path, *expected}, true);
    }
    if (st.ok()) {
      spdlog::warn("Arquivo XML {} refeito a partir do registro de pendências", path);
    } else {
      spdlog::warn("Não foi possível refazer o arquivo XML {}: {}", path, st.message());
    }
  }
}

// A new journal: the header naming `mark` and the records from `from` on.
// On success the records before `from` are dropped from memory too.
Status PendingStore::write_journal(const std::optional<journal::Mark>& mark, size_t from) {
  std::string text = journal::header(mark);
  for (size_t i = from; i < lines_.size(); ++i) text += lines_[i].text;
  journal_.reset();
  Status s = env_->WriteFileAtomic(journal_path_, text);
  if (s.ok()) s = env_->OpenAppendFile(journal_path_, &journal_);
  if (s.ok()) s = env_->GetFileId(journal_path_, &journal_id_);
  if (!s.ok()) {
    loaded_ = false;  // read both files again next time
    return s;
  }
  lines_.erase(lines_.begin(), lines_.begin() + std::ptrdiff_t(from));
  mark_ = mark;
  return s;
}

}  // namespace korvana::store
