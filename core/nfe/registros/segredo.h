// Segredo: a secret the agent holds for a company (its certificate, the
// certificate's password, a CSC token). It cannot be printed, streamed,
// formatted, logged or turned into JSON by accident: it has no operator<<,
// no conversion and no to_json; the one way to its bytes is revelar(),
// called only where the secret is used (decoding and signing with the
// certificate, the QR code). Its memory is wiped when it is destroyed.
//
// A value type; copies are independent. Reading from several threads at once
// is safe; writing is not.
#ifndef KORVANA_CORE_NFE_REGISTROS_SEGREDO_H_
#define KORVANA_CORE_NFE_REGISTROS_SEGREDO_H_

#include <iosfwd>
#include <string>
#include <utility>

namespace korvana::registros {

class Segredo {
 public:
  Segredo() = default;
  explicit Segredo(std::string valor) : valor_(std::move(valor)) {}
  Segredo(const Segredo&) = default;
  Segredo& operator=(const Segredo& outro) {
    if (this != &outro) {
      apagar();
      valor_ = outro.valor_;
    }
    return *this;
  }
  Segredo(Segredo&& outro) noexcept : valor_(std::move(outro.valor_)) { outro.apagar(); }
  Segredo& operator=(Segredo&& outro) noexcept {
    if (this != &outro) {
      apagar();
      valor_ = std::move(outro.valor_);
      outro.apagar();
    }
    return *this;
  }
  ~Segredo() { apagar(); }

  // The secret's bytes, for the one place that uses them.
  const std::string& revelar() const { return valor_; }

  // What a test framework prints for a secret: never its bytes.
  friend void PrintTo(const Segredo&, std::ostream* os);

 private:
  void apagar() noexcept {
    volatile char* p = valor_.data();
    for (size_t i = 0; i < valor_.size(); ++i) p[i] = 0;
    valor_.clear();
  }

  std::string valor_;
};

}  // namespace korvana::registros

#endif  // KORVANA_CORE_NFE_REGISTROS_SEGREDO_H_
