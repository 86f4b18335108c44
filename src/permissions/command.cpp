/*
 * Splits a shell command line into the simple commands it holds, without running anything. The
 * lexer hands out one token at a time and the grammar methods pull them through peek and next; a
 * substitution met inside a word sends the lexer back into the grammar, so the two recurse over
 * one cursor. Each simple command then goes through add, which peels off wrappers such as sudo and
 * parses scripts given to sh -c or eval with a fresh parser. All parsers of one call append to the
 * same result, so inner commands land before the command that holds them. Syntax the parser does
 * not follow ends the whole parse with an exception.
 */
#include "permissions/command.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/strings.h"

namespace orvex::permissions {
namespace {

// Thrown inside the parser only; SplitCommand turns it into ParsedCommand::Unparsed.
struct Unparsable {
  std::string why;
};

// One shell word after lexing. The two flags keep what quote removal loses: '' still gives a word
// with empty text, and a quoted "if" can be told from the reserved word.
struct Word {
  std::string text;       // after quote removal; expansions kept as written
  bool expanded = false;  // holds $…, $(…), `…`, ${…}, <(…)
  bool quoted = false;    // any quote or escape (such a word is never a reserved word)
};

enum class Tok { kEnd, kNewline, kSemi, kDSemi, kAmp, kAndIf, kOrIf, kPipe, kLParen, kRParen,
                 kRedir, kHeredoc, kWord };

// The offset in end lets the grammar look at the source right after a token without lexing a
// second one, since there is a single token of lookahead.
struct Token {
  Tok kind = Tok::kEnd;
  Word word;
  std::string op;
  size_t end = 0;  // source offset just past the token
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }
// Characters that end an unquoted word. '#' is not among them, so a#b stays one word and a comment
// can start only where a token would.
bool isMeta(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' ||
         c == ')' || c == '<' || c == '>';
}
bool isNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Matches NAME=, NAME+= and NAME[index]= at the start of a word, so "a[0]+=x" passes: the name
// stops at '[', the index is skipped to its ']', then '+' and '=' follow.
bool isAssignment(const Word& w) {
  const std::string& t = w.text;
  if (t.empty() || !isNameStart(t[0])) return false;
  size_t k = 1;
  while (k < t.size() && isNameChar(t[k])) ++k;
  if (k < t.size() && t[k] == '[') {
    size_t close = t.find(']', k);
    if (close == std::string::npos) return false;
    k = close + 1;
  }
  if (k < t.size() && t[k] == '+') ++k;
  return k < t.size() && t[k] == '=';
}

// The part after the last slash, so /usr/bin/rm compares equal to rm. A word that ends in a slash
// comes back whole rather than as an empty name.
std::string baseName(std::string_view word) {
  size_t slash = word.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == word.size()) return std::string(word);
  return std::string(word.substr(slash + 1));
}

bool oneOf(std::string_view s, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

// Encodes one code point in one to four bytes: 0xE9 takes the two-byte form and gives C3 A9.
// Values from 0x110000 up append nothing.
void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x110000) {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Works on a view of the source, so the text must outlive the parser. The depth is carried over
// from the parser that started this one, which makes one nesting limit hold across substitutions,
// subshells and scripts inside scripts.
class Parser {
 public:
  Parser(std::string_view s, ParsedCommand& out, int depth) : s_(s), out_(out), depth_(depth) {
    if (depth_ > kMaxNesting) throw Unparsable{"nested too deep"};
  }

  void Run() {
    parseList(false);
  }

 private:
  // ---- lexer ----

  [[noreturn]] void fail(std::string why) { throw Unparsable{std::move(why)}; }

  // Paired with leave around each nested construct in the same source. A failure in between skips
  // leave, which does no harm because the exception abandons the whole parse.
  void enter() {
    if (++depth_ > kMaxNesting) fail("nested too deep");
  }
  void leave() { --depth_; }

  // The lookahead is filled after lex returns. Lexing a word may itself parse a substitution and
  // use peeked_ meanwhile, so the nested parse has to leave it empty; expectRParen does that by
  // consuming the closing parenthesis.
  const Token& peek() {
    if (!peeked_) peeked_ = lex();
    return *peeked_;
  }
  // Takes the token out of the lookahead, so a reference obtained from peek must not be used after
  // this call.
  Token next() {
    Token t = peeked_ ? std::move(*peeked_) : lex();
    peeked_.reset();
    return t;
  }

  void skipBlanks() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (isBlank(c)) {
        ++i_;
      } else if (c == '\\' && i_ + 1 < s_.size() && s_[i_ + 1] == '\n') {
        // A backslash before a line feed joins two lines and counts as blank space here.
        i_ += 2;
      } else if (c == '#') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else {
        break;
      }
    }
  }

  Token make(Tok kind, size_t len, std::string op = {}) {
    i_ += len;
    Token t;
    t.kind = kind;
    t.op = std::move(op);
    t.end = i_;
    return t;
  }

  bool at(std::string_view lit) const { return s_.substr(i_).starts_with(lit); }

  Token lex() {
    skipBlanks();
    if (i_ >= s_.size()) return make(Tok::kEnd, 0);
    char c = s_[i_];
    switch (c) {
      case '\n': {
        // The bodies of pending here-documents begin right after this line feed. They are consumed
        // as part of the newline token, so the grammar never sees their lines as commands, and end
        // is moved past them.
        Token t = make(Tok::kNewline, 1);
        readHeredocs();
        t.end = i_;
        return t;
      }
      case ';':
        if (at(";;") || at(";&")) return make(Tok::kDSemi, 2);
        return make(Tok::kSemi, 1);
      case '&':
        // Longer operators are tested before their own prefixes here and below; testing "&>" first
        // would split "&>>" into a redirection and a stray '>'.
        if (at("&&")) return make(Tok::kAndIf, 2);
        if (at("&>>")) return make(Tok::kRedir, 3, "&>>");
        if (at("&>")) return make(Tok::kRedir, 2, "&>");
        return make(Tok::kAmp, 1);
      case '|':
        if (at("||")) return make(Tok::kOrIf, 2);
        if (at("|&")) return make(Tok::kPipe, 2);
        return make(Tok::kPipe, 1);
      case '(':
        return make(Tok::kLParen, 1);
      case ')':
        return make(Tok::kRParen, 1);
      default:
        break;
    }
    // Digits directly before '<' or '>' are a file descriptor and are dropped: in "2>err" the
    // operator starts at offset 1. Without such an operator the digits are an ordinary word and i_
    // has not moved. A "<(" or ">(" counts as a process substitution only with no digits before
    // it.
    size_t digits = i_;
    while (digits < s_.size() && isDigit(s_[digits])) ++digits;
    if (digits < s_.size() && (s_[digits] == '<' || s_[digits] == '>')) {
      if (digits + 1 < s_.size() && s_[digits + 1] == '(' && digits == i_) {
        return processSubstitution();
      }
      return redirection(digits);
    }
    return lexWord();
  }

  // The commands inside are parsed in place from the same source, then the whole construct becomes
  // an expanded word that keeps its source text.
  Token processSubstitution() {
    size_t start = i_;
    i_ += 2;
    enter();
    peeked_.reset();
    parseList(true);
    expectRParen("process substitution");
    leave();
    Token t;
    t.kind = Tok::kWord;
    t.word.text = std::string(s_.substr(start, i_ - start));
    t.word.expanded = true;
    // Characters right after belong to the same word ("<(ls)x" is rare): read them on.
    continueWord(t.word);
    t.end = i_;
    return t;
  }

  Token redirection(size_t opStart) {
    i_ = opStart;
    // The first match wins, so the list runs from long to short: "<<<" has to come before "<<",
    // and the single characters last.
    for (std::string_view op : {"<<<", "<<-", "<<", "<>", "<&", ">>", ">&", ">|", "<", ">"}) {
      if (at(op)) {
        // Here-documents get their own kind because their target is a delimiter for later lines
        // and not a file.
        Tok kind = (op == "<<" || op == "<<-") ? Tok::kHeredoc : Tok::kRedir;
        return make(kind, op.size(), std::string(op));
      }
    }
    fail("unreadable redirection");
  }

  Token lexWord() {
    Token t;
    t.kind = Tok::kWord;
    continueWord(t.word);
    t.end = i_;
    return t;
  }

  // Appends to w up to the next unquoted metacharacter. Neighbouring pieces join as in the shell:
  // r'm' and "r"m both give the text rm, with quoted set.
  void continueWord(Word& w) {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (isMeta(c)) break;
      switch (c) {
        case '\\':
          // A backslash as the last character of the source has nothing to escape and stays as a
          // literal.
          if (i_ + 1 >= s_.size()) {
            w.text += '\\';
            ++i_;
          } else if (s_[i_ + 1] == '\n') {
            i_ += 2;
          } else {
            w.text += s_[i_ + 1];
            w.quoted = true;
            i_ += 2;
          }
          break;
        case '\'': {
          size_t close = s_.find('\'', i_ + 1);
          if (close == std::string_view::npos) fail("unterminated single quote");
          w.text.append(s_.substr(i_ + 1, close - i_ - 1));
          w.quoted = true;
          i_ = close + 1;
          break;
        }
        case '"':
          lexDouble(w);
          break;
        case '$':
          lexDollar(w, false);
          break;
        case '`':
          lexBacktick(w);
          break;
        default:
          w.text += c;
          ++i_;
      }
    }
  }

  // Starts at the opening quote and leaves i_ after the closing one. Blanks and operators lose
  // their meaning inside, but '$' and backquotes still expand.
  void lexDouble(Word& w) {
    w.quoted = true;
    ++i_;
    while (true) {
      if (i_ >= s_.size()) fail("unterminated double quote");
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return;
      }
      if (c == '\\' && i_ + 1 < s_.size()) {
        char n = s_[i_ + 1];
        if (n == '\n') {
          i_ += 2;
        } else if (n == '$' || n == '`' || n == '"' || n == '\\') {
          w.text += n;
          i_ += 2;
        } else {
          // Before other characters the backslash is literal inside double quotes: "\n" stays two
          // characters, the second being read on the next round.
          w.text += c;
          ++i_;
        }
      } else if (c == '$') {
        lexDollar(w, true);
      } else if (c == '`') {
        lexBacktick(w);
      } else {
        w.text += c;
        ++i_;
      }
    }
  }

  // At a '$': an expansion, a substitution, $'…' or $"…", or a plain dollar sign.
  void lexDollar(Word& w, bool inDouble) {
    size_t start = i_;
    char n = i_ + 1 < s_.size() ? s_[i_ + 1] : '\0';
    // A "$((" is taken as arithmetic and nothing else. In "$((1+2))" matchArithmetic gets offset 3
    // and returns 6, the body is "1+2" and i_ moves to 8.
    if (n == '(' && i_ + 2 < s_.size() && s_[i_ + 2] == '(') {
      size_t close = matchArithmetic(i_ + 3);
      std::string_view body = s_.substr(i_ + 3, close - i_ - 3);
      if (body.find("$(") != std::string_view::npos || body.find('`') != std::string_view::npos ||
          body.find("${") != std::string_view::npos) {
        // The body is skipped and not parsed, so a command in it would go unseen; the parse is
        // given up instead. The ${…} form below follows the same rule.
        fail("substitution inside arithmetic");
      }
      i_ = close + 2;
      w.text.append(s_.substr(start, i_ - start));
      w.expanded = true;
      return;
    }
    if (n == '(') {
      i_ += 2;
      enter();
      // The nested list is read through the same lookahead and cursor, so it must start with
      // nothing buffered. Its commands are added to the result before the word around it is
      // finished.
      peeked_.reset();
      parseList(true);
      expectRParen("command substitution");
      leave();
      w.text.append(s_.substr(start, i_ - start));
      w.expanded = true;
      return;
    }
    if (n == '{') {
      size_t close = matchBrace(i_ + 2);
      std::string_view body = s_.substr(i_ + 2, close - i_ - 2);
      if (body.find("$(") != std::string_view::npos || body.find('`') != std::string_view::npos) {
        fail("substitution inside ${…}");
      }
      i_ = close + 1;
      w.text.append(s_.substr(start, i_ - start));
      w.expanded = true;
      return;
    }
    // Inside double quotes $' and $" have no special meaning, so there the dollar sign falls
    // through to the literal case at the end.
    if (!inDouble && n == '\'') {
      i_ += 2;
      ansiC(w);
      return;
    }
    if (!inDouble && n == '"') {
      ++i_;
      lexDouble(w);
      return;
    }
    if (isNameStart(n)) {
      i_ += 1;
      while (i_ < s_.size() && isNameChar(s_[i_])) ++i_;
      w.text.append(s_.substr(start, i_ - start));
      w.expanded = true;
      return;
    }
    // Positional and special parameters take exactly one character after the dollar sign: "$10" is
    // $1 followed by a literal 0.
    if (isDigit(n) || n == '@' || n == '*' || n == '#' || n == '?' || n == '$' || n == '!' ||
        n == '-') {
      i_ += 2;
      w.text.append(s_.substr(start, 2));
      w.expanded = true;
      return;
    }
    w.text += '$';
    ++i_;
  }

  // The end of $((…)): the offset of its "))".
  size_t matchArithmetic(size_t from) {
    // Counts the parentheses opened inside the expression, so the first ')' of "((1+2)*3)" style
    // nesting is not mistaken for the end. A ')' at depth 0 has to be followed at once by another.
    int depth = 0;
    for (size_t k = from; k < s_.size(); ++k) {
      if (s_[k] == '(') {
        ++depth;
      } else if (s_[k] == ')') {
        if (depth == 0) {
          if (k + 1 < s_.size() && s_[k + 1] == ')') return k;
          fail("unterminated arithmetic");
        }
        --depth;
      }
    }
    fail("unterminated arithmetic");
  }

  // The offset of the '}' that closes ${ (nested braces and quotes followed).
  size_t matchBrace(size_t from) {
    int depth = 0;
    for (size_t k = from; k < s_.size(); ++k) {
      char c = s_[k];
      if (c == '\\') {
        // Skips the escaped character, so "\}" does not close the expansion.
        ++k;
      } else if (c == '\'') {
        size_t close = s_.find('\'', k + 1);
        if (close == std::string_view::npos) break;
        k = close;
      } else if (c == '{') {
        ++depth;
      } else if (c == '}') {
        if (depth == 0) return k;
        --depth;
      }
    }
    fail("unterminated ${");
  }

  // $'…' with its escapes decoded: "$'\x72m'" is rm.
  void ansiC(Word& w) {
    w.quoted = true;
    while (true) {
      if (i_ >= s_.size()) fail("unterminated $'");
      char c = s_[i_];
      if (c == '\'') {
        ++i_;
        return;
      }
      if (c != '\\' || i_ + 1 >= s_.size()) {
        w.text += c;
        ++i_;
        continue;
      }
      char e = s_[i_ + 1];
      i_ += 2;
      switch (e) {
        case 'n': w.text += '\n'; break;
        case 't': w.text += '\t'; break;
        case 'r': w.text += '\r'; break;
        case 'a': w.text += '\a'; break;
        case 'b': w.text += '\b'; break;
        case 'e': case 'E': w.text += '\x1b'; break;
        case 'f': w.text += '\f'; break;
        case 'v': w.text += '\v'; break;
        // A control character keeps the low five bits of the character after it: \cA is 0x41 &
        // 0x1f, which is 1.
        case 'c':
          if (i_ < s_.size()) w.text += static_cast<char>(s_[i_++] & 0x1f);
          break;
        case 'x': case 'u': case 'U': {
          size_t max = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          uint32_t v = 0;
          size_t n = 0;
          while (n < max && i_ < s_.size() && hexValue(s_[i_]) >= 0) {
            v = v * 16 + static_cast<uint32_t>(hexValue(s_[i_++]));
            ++n;
          }
          // With no hex digit after it the escape is not decoded and both characters stay.
          if (n == 0) {
            w.text += '\\';
            w.text += e;
          } else if (e == 'x') {
            w.text += static_cast<char>(v);
          } else {
            appendUTF8(w.text, v);
          }
          break;
        }
        default:
          // Up to three octal digits, the first already read: \155 goes 1, 13, 109, which is 'm'.
          // The mask keeps one byte of larger values, so \777 gives 0xff.
          if (e >= '0' && e <= '7') {
            uint32_t v = static_cast<uint32_t>(e - '0');
            for (int n = 0; n < 2 && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '7'; ++n) {
              v = v * 8 + static_cast<uint32_t>(s_[i_++] - '0');
            }
            w.text += static_cast<char>(v & 0xff);
          } else if (e == '\\' || e == '\'' || e == '"' || e == '?') {
            w.text += e;
          } else {
            w.text += '\\';
            w.text += e;
          }
      }
    }
  }

  // `…`: the text up to the closing backtick, its \` \$ \\ unescaped, read as a command.
  void lexBacktick(Word& w) {
    size_t start = i_;
    ++i_;
    std::string inner;
    while (true) {
      if (i_ >= s_.size()) fail("unterminated backquote");
      char c = s_[i_];
      if (c == '`') {
        ++i_;
        break;
      }
      // Removing one level of escapes turns an inner \` into a plain backquote, which the nested
      // parser then reads as a substitution of its own.
      if (c == '\\' && i_ + 1 < s_.size() &&
          (s_[i_ + 1] == '`' || s_[i_ + 1] == '$' || s_[i_ + 1] == '\\')) {
        inner += s_[i_ + 1];
        i_ += 2;
        continue;
      }
      inner += c;
      ++i_;
    }
    // The unescaped text differs from the source, so it needs its own parser rather than a parse
    // in place. The word itself keeps the text as written.
    subparse(inner);
    w.text.append(s_.substr(start, i_ - start));
    w.expanded = true;
  }

  void subparse(std::string_view text) {
    Parser inner(text, out_, depth_ + 1);
    inner.Run();
  }

  void expectRParen(std::string_view what) {
    if (peek().kind != Tok::kRParen) fail("unterminated " + std::string(what));
    next();
  }

  // Here-document bodies start after the newline that ends their command line. A body whose
  // delimiter was not quoted is expanded, so its substitutions run.
  void readHeredocs() {
    std::vector<PendingDoc> docs;
    // The queue is emptied before the bodies are read, because a substitution in a body may
    // contain a line feed and come back into this method.
    docs.swap(docs_);
    for (const auto& d : docs) {
      while (i_ < s_.size()) {
        size_t eol = s_.find('\n', i_);
        size_t end = eol == std::string_view::npos ? s_.size() : eol;
        std::string_view line = s_.substr(i_, end - i_);
        // For <<- the leading tabs go before the comparison, so an indented delimiter matches. On
        // a line of tabs alone the search finds nothing and min clamps the count to the line
        // length.
        if (d.strip) line.remove_prefix(std::min(line.find_first_not_of('\t'), line.size()));
        if (line == d.delim) {
          i_ = end == s_.size() ? end : end + 1;
          break;
        }
        if (!d.expand) {
          i_ = end == s_.size() ? end : end + 1;
          continue;
        }
        // The body text is thrown away; it is lexed for the commands in its substitutions. Quotes
        // are ordinary characters here, hence the double-quote mode of lexDollar. A substitution
        // may run over several lines, so the loop follows i_ and not the line end computed above.
        Word ignored;
        while (i_ < s_.size() && s_[i_] != '\n') {
          char c = s_[i_];
          if (c == '\\') {
            i_ = std::min(i_ + 2, s_.size());
          } else if (c == '$') {
            lexDollar(ignored, true);
          } else if (c == '`') {
            lexBacktick(ignored);
          } else {
            ++i_;
          }
        }
        if (i_ < s_.size()) ++i_;
      }
    }
  }

  // ---- grammar ----

  void parseList(bool nested) {
    while (true) {
      Tok k = peek().kind;
      if (k == Tok::kEnd) {
        if (nested) fail("missing )");
        return;
      }
      if (k == Tok::kRParen) {
        if (nested) return;
        fail("unexpected )");
      }
      if (k == Tok::kNewline || k == Tok::kSemi || k == Tok::kAmp) {
        next();
        continue;
      }
      if (k == Tok::kDSemi) fail("case");
      parseAndOr();
      k = peek().kind;
      if (k == Tok::kNewline || k == Tok::kSemi || k == Tok::kAmp) {
        next();
      } else if (k != Tok::kEnd && k != Tok::kRParen) {
        fail("unexpected token");
      }
    }
  }

  void parseAndOr() {
    parsePipeline();
    // Both sides of && and || are recorded alike, since which of them runs depends on exit codes.
    while (peek().kind == Tok::kAndIf || peek().kind == Tok::kOrIf) {
      next();
      skipNewlines();
      parsePipeline();
    }
  }

  void parsePipeline() {
    parseCommand();
    while (peek().kind == Tok::kPipe) {
      next();
      skipNewlines();
      parseCommand();
    }
  }

  void skipNewlines() {
    while (peek().kind == Tok::kNewline) next();
  }

  void parseCommand() {
    if (peek().kind == Tok::kLParen) {
      size_t after = peek().end;
      // A '(' right after the first one marks an arithmetic command; "( (ls) )" with a space is a
      // subshell in a subshell.
      if (after < s_.size() && s_[after] == '(') fail("arithmetic command");
      next();
      enter();
      parseList(true);
      expectRParen("subshell");
      leave();
      std::vector<Word> none;
      SimpleCommand redirs;
      readRedirects(redirs);
      // Redirections of the subshell as a whole are kept as a command without words: "(ls) > out"
      // gives ls and then an entry that holds just the target out.
      if (!redirs.Redirects.empty()) add(none, std::move(redirs));
      return;
    }
    std::vector<Word> words;
    SimpleCommand cmd;
    bool consumed = false;
    while (true) {
      const Token& t = peek();
      if (t.kind != Tok::kWord && t.kind != Tok::kRedir && t.kind != Tok::kHeredoc) break;
      consumed = true;
      if (t.kind == Tok::kWord) {
        // Reserved words count only where a command may start and only unquoted. After one is
        // consumed words is still empty, so chains such as "then if ! rm x" are peeled down to rm
        // x.
        if (words.empty() && !t.word.quoted && !t.word.expanded && keyword(t.word.text)) {
          continue;
        }
        words.push_back(next().word);
        if (words.size() == 1 && isFunctionHead()) {
          // Dropping the name makes the body start like a fresh command, so in "f() { rm x; }" the
          // brace is read as a reserved word and rm x is recorded.
          words.clear();
        }
        continue;
      }
      if (t.kind == Tok::kRedir || t.kind == Tok::kHeredoc) {
        readRedirect(cmd);
        continue;
      }
      break;
    }
    // Nothing was read, as after a trailing "&&" or before a leading '|'. A lone "fi" or "}" does
    // count as read, and add then drops the empty command.
    if (!consumed) fail("missing command");
    add(words, std::move(cmd));
  }

  // "name ( )": a function definition; its body is the command that follows.
  bool isFunctionHead() {
    if (peek().kind != Tok::kLParen) return false;
    // The ')' is looked for in the source because peeking a second token would need more
    // lookahead. Once it is found, the two calls of next consume the pair.
    size_t k = peek().end;
    while (k < s_.size() && isBlank(s_[k])) ++k;
    if (k >= s_.size() || s_[k] != ')') return false;
    next();
    next();
    return true;
  }

  // A reserved word at the start of a command. Returns true when it was consumed and the
  // command goes on after it.
  bool keyword(const std::string& w) {
    // The argument refers to the text of the lookahead token, so in each branch it must not be
    // read again after the first next.
    if (oneOf(w, {"if", "then", "else", "elif", "fi", "do", "done", "while", "until", "!", "{",
                  "}", "coproc"})) {
      next();
      return true;
    }
    if (w == "function") {
      next();
      if (peek().kind == Tok::kWord) next();
      if (peek().kind == Tok::kLParen) {
        next();
        if (peek().kind != Tok::kRParen) fail("unreadable function");
        next();
      }
      return true;
    }
    if (w == "for" || w == "select") {
      next();
      if (peek().kind == Tok::kLParen) fail("arithmetic for");
      if (peek().kind != Tok::kWord) fail("unreadable for");
      next();
      skipNewlines();
      if (peek().kind == Tok::kWord && peek().word.text == "in") {
        // The items of the loop are not commands and are skipped; substitutions in them were
        // already parsed while the words were lexed.
        next();
        while (peek().kind == Tok::kWord) next();
      }
      if (peek().kind == Tok::kSemi || peek().kind == Tok::kNewline) next();
      skipNewlines();
      return true;
    }
    if (w == "case") fail("case");
    if (w == "[[") {
      // [[ … ]] runs nothing of its own; substitutions inside are lexed (and so parsed).
      next();
      while (true) {
        const Token& t = peek();
        if (t.kind == Tok::kEnd) fail("unterminated [[");
        if (t.kind == Tok::kWord && t.word.text == "]]" && !t.word.quoted) {
          next();
          return true;
        }
        next();
      }
    }
    return false;
  }

  void readRedirects(SimpleCommand& cmd) {
    while (peek().kind == Tok::kRedir || peek().kind == Tok::kHeredoc) readRedirect(cmd);
  }

  void readRedirect(SimpleCommand& cmd) {
    Token op = next();
    if (peek().kind != Tok::kWord) fail("redirection without a target");
    Token target = next();
    if (op.kind == Tok::kHeredoc) {
      // The body comes later, after the line feed that ends this command line, so the delimiter is
      // queued for readHeredocs.
      docs_.push_back({target.word.text, op.op == "<<-", !target.word.quoted});
      return;
    }
    // A here-string names no file, so it is not recorded. For other operators the target is kept
    // without the operator: "2>&1" leaves the entry 1.
    if (op.op == "<<<") return;
    cmd.Redirects.push_back(target.word.text);
  }

  // ---- the command behind its wrappers ----

  void add(std::vector<Word>& words, SimpleCommand cmd) {
    if (words.empty() && cmd.Redirects.empty()) return;
    cmd.Written.reserve(words.size());
    cmd.Words.reserve(words.size());
    cmd.Expanded.reserve(words.size());
    for (const auto& w : words) cmd.Written.push_back(w.text);
    unwrap(words, cmd);
    if (out_.Commands.size() >= kMaxCommands) fail("too many commands");
    out_.Commands.push_back(std::move(cmd));
  }

  void setWords(const std::vector<Word>& w, size_t k, SimpleCommand& cmd) {
    for (size_t j = k; j < w.size(); ++j) {
      // Only the command name loses its directory; arguments keep their paths.
      cmd.Words.push_back(j == k ? baseName(w[j].text) : w[j].text);
      cmd.Expanded.push_back(w[j].expanded);
    }
  }

  static bool startsDash(const Word& w) { return w.text.size() > 1 && w.text[0] == '-'; }

  // Each pass of the loop removes one wrapper and looks again. In "sudo -u root env A=1 rm x" k
  // goes from 0 past the user name to 3, past the assignment to 5, and Words becomes rm x. An
  // index past the end is fine and leaves Words empty.
  void unwrap(const std::vector<Word>& w, SimpleCommand& cmd) {
    size_t k = 0;
    while (k < w.size() && isAssignment(w[k])) ++k;
    while (k < w.size()) {
      // The name is known only when the shell expands it, so the command is marked Dynamic and no
      // wrapper is looked for behind it.
      if (w[k].expanded) {
        cmd.Dynamic = true;
        setWords(w, k, cmd);
        return;
      }
      std::string name = baseName(w[k].text);
      if (name == "env") {
        ++k;
        while (k < w.size()) {
          const std::string& t = w[k].text;
          if (t == "-u" || t == "-C" || t == "--unset" || t == "--chdir") {
            k += 2;
          } else if (t == "-S" || t == "--split-string" || t.starts_with("--split-string=") ||
                     (t.starts_with("-S") && t.size() > 2)) {
            std::string script;
            size_t rest = k + 1;
            if (t == "-S" || t == "--split-string") {
              if (rest < w.size()) script = w[rest++].text;
            } else {
              script = t.substr(t.starts_with("-S") ? 2 : 15);
            }
            // The remaining words become arguments of the split string: env -S 'rm -f' x is parsed
            // as the script "rm -f x".
            for (; rest < w.size(); ++rest) script += " " + w[rest].text;
            return launch(w, k, script, cmd);
          } else if (t == "--") {
            ++k;
            break;
          } else if (startsDash(w[k]) || isAssignment(w[k])) {
            ++k;
          } else {
            break;
          }
        }
        continue;
      }
      if (name == "command" || name == "builtin") {
        ++k;
        while (k < w.size() && startsDash(w[k])) {
          if (w[k].text.find_first_of("vV") != std::string::npos) {
            // command -v only looks the name up.
            setWords(w, k - 1, cmd);
            return;
          }
          ++k;
        }
        continue;
      }
      if (name == "exec" || name == "nohup" || name == "setsid" || name == "time" ||
          name == "doas" || name == "nice" || name == "ionice" || name == "stdbuf" ||
          name == "sudo" || name == "timeout" || name == "xargs" || name == "chronic") {
        ++k;
        bool timeout = name == "timeout";
        while (k < w.size() && startsDash(w[k])) {
          const std::string& t = w[k].text;
          if (t == "--") {
            ++k;
            break;
          }
          bool takesValue = false;
          if (name == "exec") takesValue = t == "-a";
          if (name == "doas") takesValue = t == "-u" || t == "-C";
          if (name == "nice") takesValue = t == "-n";
          if (name == "ionice") takesValue = t == "-c" || t == "-n" || t == "-p";
          if (name == "stdbuf") takesValue = t == "-i" || t == "-o" || t == "-e";
          if (name == "sudo") {
            takesValue = oneOf(t, {"-u", "-g", "-C", "-D", "-h", "-p", "-r", "-t", "-U", "-T",
                                   "--user", "--group", "--chdir", "--prompt", "--host"});
          }
          if (timeout) takesValue = oneOf(t, {"-s", "-k", "--signal", "--kill-after"});
          if (name == "xargs") {
            takesValue = oneOf(t, {"-I", "-L", "-n", "-P", "-s", "-d", "-E", "-a"});
          }
          // An option with a separate value has to be stepped over together with it, or the value
          // would be taken for the command: in "nice -n 5 rm x" that would be 5.
          k += takesValue ? 2 : 1;
        }
        // For "timeout -k 5 10 rm x" the options end at index 3, and this step over 10 reaches rm.
        if (timeout && k < w.size()) ++k;  // the duration
        continue;
      }
      if (oneOf(name, {"sh", "bash", "dash", "zsh", "ksh", "mksh", "ash", "yash", "posh"})) {
        size_t j = k + 1;
        bool dashC = false;
        while (j < w.size() && (startsDash(w[j]) || w[j].text.starts_with("+"))) {
          const std::string& t = w[j].text;
          if (t == "--") {
            ++j;
            break;
          }
          if (t == "-o" || t == "+o" || t == "--rcfile" || t == "--init-file" || t == "-O" ||
              t == "+O") {
            j += 2;
            continue;
          }
          // Short options can be bundled, so -lc counts as -c, while a long option such as --norc
          // must not count for the c in it.
          if (t[0] == '-' && t[1] != '-' && t.find('c') != std::string::npos) dashC = true;
          ++j;
        }
        // Without -c the shell itself is recorded with its arguments, for example a script file.
        if (!dashC) break;
        if (j >= w.size()) fail("sh -c without a command");
        if (w[j].expanded) {
          cmd.Dynamic = true;
          setWords(w, k, cmd);
          return;
        }
        return launch(w, k, w[j].text, cmd);
      }
      if (name == "eval") {
        std::string script;
        for (size_t j = k + 1; j < w.size(); ++j) {
          if (w[j].expanded) {
            cmd.Dynamic = true;
            setWords(w, k, cmd);
            return;
          }
          if (j > k + 1) script += ' ';
          script += w[j].text;
        }
        return launch(w, k, script, cmd);
      }
      if (name == "find") {
        // find … -exec cmd … ; runs cmd once per file.
        for (size_t j = k + 1; j < w.size(); ++j) {
          if (!oneOf(w[j].text, {"-exec", "-execdir", "-ok", "-okdir"})) continue;
          // The inner command ends at ";" or "+", or at the last word if neither comes. The find
          // command keeps all its words too, and the loop goes on after the terminator to catch
          // further -exec parts.
          size_t end = j + 1;
          while (end < w.size() && w[end].text != ";" && w[end].text != "+") ++end;
          std::vector<Word> inner(w.begin() + static_cast<std::ptrdiff_t>(j + 1),
                                  w.begin() + static_cast<std::ptrdiff_t>(end));
          enter();
          add(inner, SimpleCommand{});
          leave();
          j = end;
        }
      }
      break;
    }
    setWords(w, k, cmd);
  }

  // A wrapper that runs a script of its own (sh -c, eval, env -S): the script's commands are
  // the ones that run; the wrapper is kept with its written words only.
  void launch(const std::vector<Word>& w, size_t k, const std::string& script,
              SimpleCommand& cmd) {
    (void)w;
    (void)k;
    // The commands of the script are added first, then the caller adds the wrapper. For "sh -c 'rm
    // a'" the result is rm a, followed by an entry with empty Words and the written form sh -c rm
    // a.
    subparse(script);
    cmd.Words.clear();
    cmd.Expanded.clear();
  }

  struct PendingDoc {
    std::string delim;
    bool strip = false;
    bool expand = true;
  };

  std::string_view s_;
  size_t i_ = 0;
  ParsedCommand& out_;
  int depth_;
  std::optional<Token> peeked_;
  std::vector<PendingDoc> docs_;
};

}  // namespace

std::string SimpleCommand::Text() const { return strings::Join(Words, " "); }
std::string SimpleCommand::WrittenText() const { return strings::Join(Written, " "); }

// Does not throw Unparsable to the caller. When Unparsed is set, Commands may still hold what was
// read before the failure: "ls; case" leaves ls there, so the list is then incomplete.
ParsedCommand SplitCommand(std::string_view text) {
  ParsedCommand out;
  try {
    Parser p(text, out, 0);
    p.Run();
  } catch (const Unparsable& u) {
    out.Unparsed = u.why;
  }
  return out;
}

}  // namespace orvex::permissions
