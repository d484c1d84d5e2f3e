// Reads one JSON text, whose top level must be an object, into a json::Object. Errors are
// exceptions carrying the message and the place in the text.
#pragma once

#include <cstddef>
#include <string>

#include "base/json/elements.h"

namespace json {

class Reader {
 public:
  // Objects and arrays nested deeper than this are refused, so that hostile input cannot
  // exhaust the stack of the parser (or of the value's copy and destruction later).
  static constexpr int kMaxDepth = 512;

  // A place in the text: line and column count from 0 (a newline byte starts the next
  // line at column 0); offset is the byte offset from the start of the text.
  struct Location {
    int line = 0;
    int column = 0;
    int offset = 0;
    bool operator==(const Location&) const = default;
  };

  // Tokenizer errors: the place where scanning stopped.
  class ScanException : public Exception {
   public:
    ScanException(const std::string& message, const Location& location) : Exception(message), location_(location) {}
    const Location& location() const { return location_; }

   private:
    Location location_;
  };

  // Parser errors: the begin and end of the offending token (all zeros when the token
  // stream ended).
  class ParseException : public Exception {
   public:
    ParseException(const std::string& message, const Location& begin, const Location& end)
        : Exception(message), begin_(begin), end_(end) {}
    const Location& begin() const { return begin_; }
    const Location& end() const { return end_; }

   private:
    Location begin_;
    Location end_;
  };

  enum TokenType {
    TOKEN_OBJECT_BEGIN = 0,
    TOKEN_OBJECT_END = 1,
    TOKEN_ARRAY_BEGIN = 2,
    TOKEN_ARRAY_END = 3,
    TOKEN_NEXT_ELEMENT = 4,
    TOKEN_MEMBER_ASSIGN = 5,
    TOKEN_STRING = 6,
    TOKEN_NUMBER = 7,
    TOKEN_BOOLEAN = 8,
    TOKEN_NULL = 9,
  };

  struct Token {
    TokenType kind;
    std::string value;  // see TokenType: the punctuation itself, or the token's content
    Location begin;
    Location end;
  };

  // The tokens of a text, scanned one ahead of the parser. The text behaves as if it were
  // tokenized in full before parsing starts: see Reader::ReadDocument.
  class TokenStream {
   public:
    explicit TokenStream(Reader& reader) : reader_(reader) {}
    bool EndOfStream() {
      Fill();
      return !has_token_;
    }
    const Token& Peek() {
      Fill();
      return token_;
    }
    // The next token; the reference stays valid until the next call.
    Token& Get() {
      Fill();
      consumed_ = true;
      return token_;
    }

   private:
    void Fill() {
      if (consumed_) {
        has_token_ = reader_.ScanToken(token_);
        consumed_ = false;
      }
    }

    Reader& reader_;
    Token token_;
    bool has_token_ = false;
    bool consumed_ = true;
  };

  // Reads the whole text into `out` (callers pass an empty object). Throws ScanException,
  // ParseException or Exception; on failure `out` keeps the members inserted before the
  // error.
  static void Read(const std::string& text, Object& out);

 private:
  explicit Reader(const std::string& text) : text_(text) {}

  void ReadDocument(Object& out);

  // Tokenizer.
  bool ScanToken(Token& token);  // false at the end of the text
  void ScanRemainingTokens();
  void EatWhiteSpace();
  void MatchString(const char* literal);
  void ScanStringToken(std::string& value);
  // The code point of a \uXXXX escape (the backslash and "u" consumed), a surrogate pair joined.
  uint32_t ScanUnicodeEscape();
  uint32_t ScanFourHexDigits();
  void ScanNumberToken(std::string& value);
  bool AtEnd() const { return pos_ == text_.size(); }
  char Next() const { return text_[pos_]; }
  char Consume();
  void Advance(size_t to);  // consumes the bytes up to `to`, counting lines

  // Parser.
  void Parse(UnknownElement& element, TokenStream& tokens);
  void ParseObject(Object& object, TokenStream& tokens);
  void ParseArray(Array& array, TokenStream& tokens);
  void ParseNumber(UnknownElement& element, TokenStream& tokens);
  Token& MatchExpectedToken(TokenType kind, TokenStream& tokens);
  void Descend(TokenStream& tokens);

  const std::string& text_;
  size_t pos_ = 0;
  Location location_;
  int depth_ = 0;
};

}  // namespace json
