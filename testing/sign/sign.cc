// sign: writes the certificate table at the end of an executable.
//
//   sign sign  FILE KEY.pem CERT.pem [CHAIN.pem]   add or replace the code signature (type 2):
//                                                  a DER CMS SignedData, detached, over every byte
//                                                  before the table, with the signer certificate
//                                                  and the chain's certificates
//   sign stamp FILE TEXT                           add or replace the download stamp (type 5):
//                                                  4,096 bytes, TEXT then zeros; the signature
//                                                  stays as it is
//   sign entry FILE TYPE DATA-FILE                 add or replace an entry of TYPE with raw bytes
//
// Layout: entries {u32 length with the 8-byte header, u16 revision 0x0200, u16 type, data}, then
// the trailer {u32 table position, u32 table size, "TSLNCERT"}; little-endian. The file is
// replaced atomically and keeps its mode.
#include <sys/stat.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

const char kMarker[8] = {'T', 'S', 'L', 'N', 'C', 'E', 'R', 'T'};

struct Item {
  uint16_t type;
  std::string data;
};

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "sign: %s\n", message.c_str());
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Die("cannot read " + path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

uint32_t Get32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return v;
}

void Put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void Put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}

// Splits the file into the bytes before the table and the table's entries.
void Split(const std::string& file, std::string* body, std::vector<Item>* items) {
  items->clear();
  *body = file;
  if (file.size() < 16 || std::memcmp(file.data() + file.size() - 8, kMarker, 8) != 0) return;
  const uint32_t position = Get32(file, file.size() - 16);
  const uint32_t size = Get32(file, file.size() - 12);
  if (static_cast<uint64_t>(position) + size + 16 != file.size()) Die("damaged certificate table");
  size_t at = position;
  while (at < position + size) {
    const uint32_t length = Get32(file, at);
    if (length < 8 || at + length > position + size) Die("damaged certificate entry");
    const uint16_t type = static_cast<uint16_t>(static_cast<unsigned char>(file[at + 6]) |
                                                (static_cast<unsigned char>(file[at + 7]) << 8));
    items->push_back({type, file.substr(at + 8, length - 8)});
    at += length;
  }
  body->resize(position);
}

void Put(std::vector<Item>* items, Item item, bool first) {
  for (Item& existing : *items) {
    if (existing.type == item.type) {
      existing.data = std::move(item.data);
      return;
    }
  }
  if (first) {
    items->insert(items->begin(), std::move(item));
  } else {
    items->push_back(std::move(item));
  }
}

void Write(const std::string& path, const std::string& body, const std::vector<Item>& items) {
  std::string out = body;
  std::string table;
  for (const Item& item : items) {
    Put32(table, static_cast<uint32_t>(item.data.size() + 8));
    Put16(table, 0x0200);
    Put16(table, item.type);
    table += item.data;
  }
  out += table;
  Put32(out, static_cast<uint32_t>(body.size()));
  Put32(out, static_cast<uint32_t>(table.size()));
  out.append(kMarker, 8);
  struct stat st;
  const mode_t mode = stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
  const std::string temp = path + ".sign-tmp";
  {
    std::ofstream f(temp, std::ios::binary | std::ios::trunc);
    f.write(out.data(), static_cast<std::streamsize>(out.size()));
    if (!f) Die("cannot write " + temp);
  }
  chmod(temp.c_str(), mode);
  if (std::rename(temp.c_str(), path.c_str()) != 0) Die("cannot replace " + path);
}

std::string SignedData(const std::string& body, const std::string& key_file, const std::string& cert_file,
                       const std::string& chain_file) {
  BIO* kb = BIO_new_file(key_file.c_str(), "r");
  EVP_PKEY* key = kb ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(kb);
  BIO* cb = BIO_new_file(cert_file.c_str(), "r");
  X509* cert = cb ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(cb);
  if (!key || !cert) Die("cannot read the key or the certificate");
  STACK_OF(X509)* chain = sk_X509_new_null();
  if (!chain_file.empty()) {
    BIO* chb = BIO_new_file(chain_file.c_str(), "r");
    if (!chb) Die("cannot read " + chain_file);
    while (X509* c = PEM_read_bio_X509(chb, nullptr, nullptr, nullptr)) sk_X509_push(chain, c);
    ERR_clear_error();
    BIO_free(chb);
  }
  BIO* data = BIO_new_mem_buf(body.data(), static_cast<int>(body.size()));
  CMS_ContentInfo* cms = CMS_sign(cert, key, chain, data, CMS_BINARY | CMS_DETACHED);
  if (!cms) Die("signing failed");
  unsigned char* der = nullptr;
  const int n = i2d_CMS_ContentInfo(cms, &der);
  if (n <= 0) Die("encoding failed");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  CMS_ContentInfo_free(cms);
  BIO_free(data);
  sk_X509_pop_free(chain, X509_free);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: sign sign FILE KEY CERT [CHAIN] | sign stamp FILE TEXT | sign entry FILE TYPE DATA-FILE\n");
    return 2;
  }
  const std::string command = argv[1];
  const std::string path = argv[2];
  std::string body;
  std::vector<Item> items;
  Split(ReadAll(path), &body, &items);
  if (command == "sign" && argc >= 5) {
    Put(&items, {2, SignedData(body, argv[3], argv[4], argc >= 6 ? argv[5] : "")}, true);
  } else if (command == "stamp") {
    const std::string text = argv[3];
    if (text.size() >= 4096) Die("stamp text too long (at most 4,095 bytes)");
    std::string data = text;
    data.resize(4096, '\0');
    Put(&items, {5, data}, false);
  } else if (command == "entry" && argc >= 5) {
    Put(&items, {static_cast<uint16_t>(std::atoi(argv[3])), ReadAll(argv[4])}, false);
  } else {
    Die("unknown command " + command);
  }
  Write(path, body, items);
  return 0;
}
