#include "toolkit/sefaz_client.h"

#include <curl/curl.h>
#include <libxml/tree.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "toolkit/ibge.h"
#include "toolkit/nfe_proc.h"
#include "toolkit/signer.h"

namespace nfe {

namespace {

constexpr const char* kSoapNs = "http://www.w3.org/2003/05/soap-envelope";
constexpr size_t kMaxIdleHandles = 8;
constexpr size_t kMaxCachedCertificates = 32;
constexpr size_t kMaxAnswerBytes = 16 << 20;

void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

std::string Fingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(cert, EVP_sha256(), md, &n);
  return Hex(md, n);
}

// Every certificate in the PEM files (*.pem, *.crt, *.cer) of `dir`.
std::vector<std::shared_ptr<X509>> LoadTrustDir(const std::string& dir) {
  std::vector<std::shared_ptr<X509>> out;
  std::error_code ec;
  if (dir.empty() || !std::filesystem::is_directory(dir, ec)) return out;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string ext = e.path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
    if (e.is_regular_file(ec) && (ext == ".pem" || ext == ".crt" || ext == ".cer"))
      files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr))
      out.emplace_back(c, X509_free);
    BIO_free(bio);
    ERR_clear_error();
    if (out.empty() || text.find("BEGIN CERTIFICATE") == std::string::npos)
      spdlog::warn("Arquivo sem certificados PEM na pasta de confiança: {}", f.string());
  }
  return out;
}

size_t Collect(char* data, size_t size, size_t n, void* userp) {
  auto* s = static_cast<std::string*>(userp);
  if (s->size() + size * n > kMaxAnswerBytes) return 0;  // aborts the transfer
  s->append(data, size * n);
  return size * n;
}

// Whether an HTTP answer carries a SOAP body. A well-formed answer must be an
// Envelope with a Body; an answer that is not well-formed XML counts when it
// visibly opens a Body element (its message is then unreadable, a reply).
bool HasSoapBody(const std::string& body) {
  if (body.empty()) return false;
  try {
    XmlDoc doc = ParseXml(body);
    return LocalName(doc.root()) == "Envelope" && FindChild(doc.root(), "Body") != nullptr;
  } catch (const Error&) {
    static const std::regex open_body(R"(<([A-Za-z_][\w.-]*:)?Body[\s>])");
    return std::regex_search(body, open_body);
  }
}

int ToInt(const std::string& s, int fallback) {
  if (s.empty() || s.size() > 6 || !std::all_of(s.begin(), s.end(), ::isdigit)) return fallback;
  return std::stoi(s);
}

std::string FreshLotId() {
  static std::atomic<unsigned> counter{0};
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  unsigned long long id =
      static_cast<unsigned long long>(ms % 1000000000000LL) * 1000 + counter++ % 1000;
  return std::to_string(id);
}

void RequireRoot(const XmlDoc& doc, std::string_view name) {
  if (!doc || LocalName(doc.root()) != name)
    throw Error("Documento inválido para envio à SEFAZ: o elemento raiz deve ser " +
                std::string(name));
}

}  // namespace

// The certificate, key and trust anchors in memory, the TLS session cache
// shared by every client of this certificate, and a pool of idle curl
// handles. An idle handle keeps its open connections, so taking it again
// reuses them; each handle serves one transfer at a time.
namespace internal {
struct SefazTls {
  Pkcs12 pkcs12;
  std::vector<std::shared_ptr<X509>> trust;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex pool_mu;
  std::vector<CURL*> idle;

  explicit SefazTls(Pkcs12 p, std::vector<std::shared_ptr<X509>> t)
      : pkcs12(std::move(p)), trust(std::move(t)) {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &SefazTls::Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &SefazTls::Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~SefazTls() {
    for (CURL* h : idle) curl_easy_cleanup(h);
    curl_share_cleanup(share);
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
    static_cast<SefazTls*>(userp)->locks[data % CURL_LOCK_DATA_LAST].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* userp) {
    static_cast<SefazTls*>(userp)->locks[data % CURL_LOCK_DATA_LAST].unlock();
  }

  // Called by curl for every new TLS connection: client certificate and key,
  // its chain, the extra trust anchors, TLS 1.2 as the floor.
  static CURLcode SetupSslCtx(CURL*, void* ssl_ctx, void* userp) {
    auto* self = static_cast<SefazTls*>(userp);
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate(ctx, self->pkcs12.certificado()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, self->pkcs12.chave()) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1)
      return CURLE_SSL_CERTPROBLEM;
    for (const auto& c : self->pkcs12.cadeia()) SSL_CTX_add1_chain_cert(ctx, c.get());
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const auto& c : self->trust) X509_STORE_add_cert(store, c.get());
    ERR_clear_error();
    return CURLE_OK;
  }

  CURL* Acquire() {
    {
      std::lock_guard lock(pool_mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        curl_easy_reset(h);  // keeps the handle's open connections
        return h;
      }
    }
    CURL* h = curl_easy_init();
    if (!h) throw Error("Falha ao iniciar o cliente HTTP (curl)");
    return h;
  }
  void Release(CURL* h) {
    std::lock_guard lock(pool_mu);
    if (idle.size() < kMaxIdleHandles) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }
};
}  // namespace internal

using internal::SefazTls;

namespace {

// Clients of the same certificate and trust anchors share one Tls for the
// whole process (never destroyed, so no exit-time teardown races with
// request threads still running).
std::shared_ptr<SefazTls> SharedTls(Pkcs12 pkcs12, std::vector<std::shared_ptr<X509>> trust);

}  // namespace

ComunicacaoSefaz::ComunicacaoSefaz(std::string uf, const std::string& pfx_path,
                                   const std::string& senha, bool homologacao,
                                   const WebServices& webservices, std::string trust_dir)
    : ComunicacaoSefaz(std::move(uf), Pkcs12::Load(pfx_path, senha), homologacao, webservices,
                       std::move(trust_dir)) {}

ComunicacaoSefaz::ComunicacaoSefaz(std::string uf, Pkcs12 certificado, bool homologacao,
                                   const WebServices& webservices, std::string trust_dir)
    : uf_(std::move(uf)), homologacao_(homologacao), webservices_(webservices) {
  InitCurl();
  tls_ = SharedTls(std::move(certificado), LoadTrustDir(trust_dir));
}

ComunicacaoSefaz::~ComunicacaoSefaz() = default;

std::string ComunicacaoSefaz::Url(std::string_view modelo, std::string_view operacao) const {
  return webservices_.Url(uf_, std::string(modelo), homologacao_, std::string(operacao));
}

std::string ComunicacaoSefaz::EnvelopeSoap(std::string_view operacao, std::string_view mensagem) {
  std::string s;
  s.reserve(mensagem.size() + 300);
  s += "<soap12:Envelope xmlns:soap12=\"";
  s += kSoapNs;
  s += "\"><soap12:Body><nfeDadosMsg xmlns=\"http://www.portalfiscal.inf.br/nfe/wsdl/";
  s += operacao;
  s += "\">";
  s += mensagem;
  s += "</nfeDadosMsg></soap12:Body></soap12:Envelope>";
  return s;
}

std::string ComunicacaoSefaz::EnvelopeSoap(std::string_view operacao, const XmlDoc& mensagem) {
  return EnvelopeSoap(operacao, SerializeXml(mensagem));
}

RespostaSefaz ComunicacaoSefaz::Post(const std::string& url, std::string_view envelope,
                                     Timeout timeout) {
  auto fail = [&](const std::string& why) -> RespostaSefaz {
    spdlog::warn("SEFAZ inacessível em {}: {}", url, why);
    throw SefazUnreachable(why);
  };
  auto ms = std::max<long long>(1, (timeout ? *timeout : kDefaultTimeout).count());

  CURL* h = tls_->Acquire();
  struct Return {
    SefazTls* tls;
    CURL* h;
    curl_slist* headers = nullptr;
    ~Return() {
      curl_slist_free_all(headers);
      tls->Release(h);
    }
  } ret{tls_.get(), h};
  ret.headers = curl_slist_append(nullptr, "Content-Type: application/soap+xml; charset=utf-8");
  ret.headers = curl_slist_append(ret.headers, "Expect:");

  RespostaSefaz out;
  out.url = url;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, envelope.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(envelope.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, ret.headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ms));
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef _WIN32
  // The system's roots are Windows' own certificate store.
  curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &SefazTls::SetupSslCtx);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, tls_.get());
  curl_easy_setopt(h, CURLOPT_SHARE, tls_->share);

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    fail(std::string(curl_easy_strerror(rc)) + (why != curl_easy_strerror(rc) ? ": " + why : ""));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.http_status);
  if (out.http_status >= 500) fail("HTTP " + std::to_string(out.http_status) + " de " + url);
  if (!HasSoapBody(out.body))
    fail("resposta sem corpo SOAP (HTTP " + std::to_string(out.http_status) + ") de " + url);
  return out;
}

ResultadoAutorizacao ComunicacaoSefaz::Autorizar(std::string_view modelo, const XmlDoc& nfe,
                                                 bool /*contingencia*/, Timeout timeout) {
  RequireRoot(nfe, "NFe");
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + (timeout ? *timeout : kDefaultTimeout);
  auto remaining = [&]() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  };
  std::string chave = Attribute(FindChild(nfe.root(), "infNFe"), "Id").value_or("");
  chave = chave.rfind("NFe", 0) == 0 ? chave.substr(3) : "";
  const std::string tp_amb = homologacao_ ? "2" : "1";

  std::string lot = "<enviNFe xmlns=\"" + std::string(kNfeNs) + "\" versao=\"4.00\"><idLote>" +
                    FreshLotId() + "</idLote><indSinc>1</indSinc>" + SerializeXml(nfe) +
                    "</enviNFe>";
  ResultadoAutorizacao out;
  out.resposta =
      Post(Url(modelo, "NFeAutorizacao4"), EnvelopeSoap("NFeAutorizacao4", lot), remaining());
  out.resposta_completa = out.resposta.body;

  XmlDoc answer;
  try {
    answer = ParseXml(out.resposta.body);
  } catch (const Error&) {
    out.codigo = 999;  // a SOAP body whose message cannot be read
    return out;
  }
  xmlNodePtr ret = FindDescendant(answer.root(), "retEnviNFe");
  std::string status = NodeText(FindChild(ret, "cStat"));

  if (status == "103") {  // received for asynchronous processing: poll the receipt
    const std::string nrec = NodeText(FindDescendant(ret, "nRec"));
    const std::string cons = "<consReciNFe xmlns=\"" + std::string(kNfeNs) +
                             "\" versao=\"4.00\"><tpAmb>" + tp_amb + "</tpAmb><nRec>" + nrec +
                             "</nRec></consReciNFe>";
    const std::string url = Url(modelo, "NFeRetAutorizacao4");
    auto pause = std::chrono::milliseconds(250);
    for (;;) {
      auto left = remaining();
      if (left <= pause) {
        spdlog::warn("SEFAZ não processou o lote {} dentro do tempo limite", nrec);
        throw SefazUnreachable("Tempo esgotado aguardando o processamento do lote (recibo " + nrec +
                               ")");
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(2000));
      out.resposta = Post(url, EnvelopeSoap("NFeRetAutorizacao4", cons), remaining());
      out.resposta_completa = out.resposta.body;
      try {
        answer = ParseXml(out.resposta.body);
      } catch (const Error&) {
        out.codigo = 999;
        return out;
      }
      ret = FindDescendant(answer.root(), "retConsReciNFe");
      status = NodeText(FindChild(ret, "cStat"));
      if (status != "105") break;
    }
  }

  xmlNodePtr prot = FindDescendant(answer.root(), "protNFe", kNfeNs);
  if (!prot) {  // the lot itself was refused (or the answer is not one SEFAZ gives)
    out.codigo = ToInt(status, 999);
    return out;
  }
  xmlNodePtr inf = FindChild(prot, "infProt");
  const std::string prot_status = NodeText(FindChild(inf, "cStat"));
  const std::string prot_key = NodeText(FindChild(inf, "chNFe"));
  if (!chave.empty() && !prot_key.empty() && prot_key != chave)
    throw Error("A SEFAZ devolveu o protocolo de outra chave de acesso (" + prot_key +
                ") para a NF-e " + chave);
  out.codigo = ToInt(prot_status, 999);
  if (prot_status == "100" || prot_status == "150") {
    out.codigo = 0;
    // Built as text, so the NFe stays byte for byte as it was signed and sent.
    out.nfe_proc_xml = MontarNfeProc(SerializeXml(nfe), prot);
    out.nfe_proc = ParseXml(out.nfe_proc_xml);
  } else {
    out.resposta.body = SerializeNode(prot);
  }
  return out;
}

RespostaSefaz ComunicacaoSefaz::ConsultarNota(std::string_view modelo, std::string_view chave,
                                              Timeout timeout) {
  std::string msg = "<consSitNFe xmlns=\"" + std::string(kNfeNs) + "\" versao=\"4.00\"><tpAmb>" +
                    (homologacao_ ? "2" : "1") + "</tpAmb><xServ>CONSULTAR</xServ><chNFe>" +
                    std::string(chave) + "</chNFe></consSitNFe>";
  return Post(Url(modelo, "NFeConsultaProtocolo4"), EnvelopeSoap("NFeConsultaProtocolo4", msg),
              timeout);
}

RespostaSefaz ComunicacaoSefaz::ConsultarStatusServico(std::string_view modelo, Timeout timeout) {
  std::string msg = "<consStatServ xmlns=\"" + std::string(kNfeNs) + "\" versao=\"4.00\"><tpAmb>" +
                    (homologacao_ ? "2" : "1") + "</tpAmb><cUF>" + CodigoUf(uf_) +
                    "</cUF><xServ>STATUS</xServ></consStatServ>";
  return Post(Url(modelo, "NFeStatusServico4"), EnvelopeSoap("NFeStatusServico4", msg), timeout);
}

RespostaSefaz ComunicacaoSefaz::EnviarEvento(std::string_view modelo, const XmlDoc& evento_assinado,
                                             Timeout timeout) {
  RequireRoot(evento_assinado, "evento");
  std::string msg = "<envEvento xmlns=\"" + std::string(kNfeNs) + "\" versao=\"1.00\"><idLote>" +
                    FreshLotId() + "</idLote>" + SerializeXml(evento_assinado) + "</envEvento>";
  return Post(Url(modelo, "NFeRecepcaoEvento4"), EnvelopeSoap("NFeRecepcaoEvento4", msg), timeout);
}

RespostaSefaz ComunicacaoSefaz::Inutilizar(std::string_view modelo, const XmlDoc& inut_assinado,
                                           Timeout timeout) {
  RequireRoot(inut_assinado, "inutNFe");
  return Post(Url(modelo, "NFeInutilizacao4"), EnvelopeSoap("NFeInutilizacao4", inut_assinado),
              timeout);
}

namespace {

std::shared_ptr<SefazTls> SharedTls(Pkcs12 pkcs12, std::vector<std::shared_ptr<X509>> trust) {
  std::string key = Fingerprint(pkcs12.certificado());
  for (const auto& c : trust) key += "|" + Fingerprint(c.get());
  static std::mutex mu;
  static auto* registry = new std::map<std::string, std::shared_ptr<SefazTls>>;
  std::lock_guard lock(mu);
  auto it = registry->find(key);
  if (it != registry->end()) return it->second;
  if (registry->size() >= kMaxCachedCertificates) {
    for (auto e = registry->begin(); e != registry->end(); ++e) {
      if (e->second.use_count() == 1) {
        registry->erase(e);
        break;
      }
    }
  }
  auto tls = std::make_shared<SefazTls>(std::move(pkcs12), std::move(trust));
  (*registry)[key] = tls;
  return tls;
}

}  // namespace

}  // namespace nfe
