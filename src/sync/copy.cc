// The copy engine's requests: DELETE, MKCOL, GET spooled into PUT, and PROPPATCH, one path at
// a time in path order, so a collection exists before anything is copied into it.
#include "sync/copy.h"

#include <cstdio>
#include <set>

#include "platform/files.h"
#include "platform/net.h"
#include "platform/socket_splice.h"
#include "platform/thread.h"

namespace bramblewick {

namespace {

// Closes a stdio file on every path out.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

bool Succeeded(int32_t status) { return status >= 200 && status < 300; }

// True when the server's entry names a plain HTTP server (no TLS).
bool PlainHttp(const DavServer& server) {
  UpstreamEndpoint endpoint;
  ParseEndpoint(&endpoint, server.entry.c_str());
  return !endpoint.secure;
}

// Files up to this size are copied through memory: a GET into a buffer, then a PUT from it.
constexpr uint64_t kMemoryCopyLimit = 1 << 20;

// The watch of a streamed PUT: publishes its socket on the caller's watch too (when there is
// one, so that a stop still cuts it short), and Cut shuts it down from the GET's thread.
struct CuttableWatch {
  const SocketWatch* outer = nullptr;
  InterruptibleSocket socket;
  StopSignal cut;

  SocketWatch Watch() {
    SocketWatch watch;
    watch.publish = [](void* user, int handle) {
      auto* self = static_cast<CuttableWatch*>(user);
      if (self->outer != nullptr && !self->outer->publish(self->outer->user, handle)) {
        return false;
      }
      if (self->socket.Publish(handle, self->cut)) return true;
      if (self->outer != nullptr) self->outer->withdraw(self->outer->user);
      return false;
    };
    watch.withdraw = [](void* user) {
      auto* self = static_cast<CuttableWatch*>(user);
      self->socket.Withdraw();
      bool kept = self->outer == nullptr || self->outer->withdraw(self->outer->user);
      return kept && !self->cut.StopRequested();
    };
    watch.user = this;
    return watch;
  }
  // Cuts the PUT short: a send or receive it is blocked on returns at once, and it publishes no
  // further socket.
  void Cut() {
    cut.RequestStop();
    socket.Interrupt();
  }
};

// The copy of one file's bytes (CopyFileBytes).
class FileCopier {
 public:
  FileCopier(DavServer& primary, DavServer& mirror, const std::string& rootPath,
             const std::string& spoolDirectory, uint64_t* copied)
      : primary_(primary),
        mirror_(mirror),
        rootPath_(rootPath),
        spoolDirectory_(spoolDirectory),
        copied_(copied) {}

  // See CopyFileBytes.
  bool CopyFile(const std::string& path, uint64_t size, bool* gone, std::string* failure) {
    if (size <= kMemoryCopyLimit) {
      int copied = CopyInMemory(path, gone, failure);
      if (copied >= 0) return copied == 1;
    } else {
      int spliced = SpliceFile(path, size, failure);
      if (spliced >= 0) return spliced == 1;
      if (!mirror_.auth.HasLogin()) {
        int streamed = StreamFile(path, size, gone, failure);
        if (streamed >= 0) return streamed == 1;
      }
    }
    return SpoolFile(path, gone, failure);
  }

  bool PutFailed(const std::string& path, const DavAnswer& put, std::string* failure) {
    *failure = DescribeAnswer(mirror_, "PUT", path, put);
    return false;
  }

  void Copied(uint64_t length) { *copied_ = length; }

  // GET into memory, then PUT from it: 1 copied, 0 failed (*failure set), -1 the file has grown
  // past kMemoryCopyLimit since it was read (copy it another way).
  int CopyInMemory(const std::string& path, bool* gone, std::string* failure) {
    std::string target = TargetOf(rootPath_, path, false);
    std::string body;
    bool grown = false;
    DavAnswer got = DavRequest(primary_, "GET", target, "", nullptr, 0,
                               [&](const uint8_t* bytes, size_t count) {
                                 grown = body.size() + count > kMemoryCopyLimit;
                                 if (!grown)
                                   body.append(reinterpret_cast<const char*>(bytes), count);
                                 return !grown;
                               });
    if (got.status == 404) {
      *gone = true;
      return 1;
    }
    if (grown) return -1;
    if (got.status != 200 || !got.complete) {
      *failure = DescribeAnswer(primary_, "GET", path, got);
      return 0;
    }
    DavAnswer put = DavRequest(mirror_, "PUT", target, "", body, nullptr);
    if (!Succeeded(put.status)) {
      PutFailed(path, put, failure);
      return 0;
    }
    Copied(body.size());
    return 1;
  }

  // GET spliced into a PUT of length bytes, socket to socket on this thread: the body never
  // enters user space. Only when both servers speak plain HTTP and the GET answers 200 with a
  // Content-Length of length bytes; anything else (a 404 too) is left to the other ways before
  // a byte goes to the mirror, and so is a PUT that asks for a login round. A GET cut short
  // closes the PUT's connection before its body is whole, so that the mirror never takes it.
  // 1 copied, 0 failed (*failure set), -1 not copied this way.
  int SpliceFile(const std::string& path, uint64_t length, std::string* failure) {
    if (!PlainHttp(primary_) || !PlainHttp(mirror_)) return -1;
    // Without a chosen scheme the PUT would be refused once, after its whole body.
    if (mirror_.auth.HasLogin() && !mirror_.auth.HasScheme()) return -1;
    std::string target = TargetOf(rootPath_, path, false);
    DavExchange get(primary_);
    DavAnswer got;
    if (!get.Start("GET", target, "", false, 0, &got.error) || get.ReceiveHead(&got.error) != 200)
      return -1;
    const AnswerHead& head = get.Answer();
    if (head.framing != AnswerHead::Framing::kLength || head.length != length) return -1;
    got.status = 200;
    got.head = head.head;

    DavExchange put(mirror_);
    DavAnswer sent;
    if (!put.Start("PUT", target, "", true, length, &sent.error))
      return PutFailed(path, sent, failure);
    // The body bytes that came with the GET's head, then the rest socket to socket.
    size_t early = head.received - head.headEnd;
    uint64_t first = early < length ? early : length;
    uint64_t moved = 0;
    ErrorText cause;
    SpliceEnd end = SpliceEnd::kTargetFailed;
    if (SendBytes(put.Socket(), head.bytes + head.headEnd, static_cast<size_t>(first), &cause) ==
        static_cast<int64_t>(first)) {
      end = SpliceSockets(get.Socket(), primary_.entry.c_str(), put.Socket(), mirror_.entry.c_str(),
                          length - first, &moved, &cause);
      moved += first;
    }
    if (end == SpliceEnd::kDone) {
      // Whole: the connection may carry another request unless bytes beyond the body came.
      get.Endpoint().reusable = head.keepsOpen && early <= length;
    } else {
      get.Cut();
    }
    if (!get.Finish()) {
      put.Cut();
      got.status = 0;
      SetErrorText(&got.error, "GET: stopped");
      *failure = DescribeAnswer(primary_, "GET", path, got);
      return 0;
    }
    if (end == SpliceEnd::kSourceFailed) {
      put.Cut();
      SetErrorText(&got.error, "the body was cut short after %llu of %llu bytes: %s",
                   static_cast<unsigned long long>(moved), static_cast<unsigned long long>(length),
                   cause.text);
      *failure = DescribeAnswer(primary_, "GET", path, got);
      return 0;
    }
    // A mirror that failed while taking the body may have answered why before it stopped
    // reading; only an answer already there is read.
    if (end == SpliceEnd::kDone || !IdleConnectionUsable(put.Socket())) {
      sent.status = put.ReceiveHead(&sent.error);
      if (sent.status != 0) {
        sent.head = put.Answer().head;
        if (put.DropBody(&sent.error) == 0) sent.status = 0;
      }
    }
    if (end != SpliceEnd::kDone) {
      put.Cut();
      // Whatever the mirror answered, its body was not whole: the cause goes with it.
      if (sent.status == 0 || sent.error.text[0] == '\0') sent.error = cause;
    }
    if (!put.Finish()) {
      sent.status = 0;
      SetErrorText(&sent.error, "PUT: stopped");
    }
    // A login round needs the body again: the other ways send it, and say why when they fail.
    if (sent.status == 401) {
      if (mirror_.auth.HasLogin()) mirror_.auth.Challenge(sent.head.headerBlock);
      return -1;
    }
    if (!Succeeded(sent.status) || end != SpliceEnd::kDone) return PutFailed(path, sent, failure);
    Copied(length);
    return 1;
  }

  // GET streamed into a PUT of length bytes that a thread of its own sends from a channel: the
  // two run at once and nothing is spooled. A GET that fails, or whose body is not length bytes
  // long, cuts the PUT's connection, so that the mirror never takes a body cut short. 1 copied,
  // 0 failed (*failure set), -1 no channel or thread could be had.
  int StreamFile(const std::string& path, uint64_t length, bool* gone, std::string* failure) {
    std::FILE* reader = nullptr;
    int writer = -1;
    if (!OpenByteChannel(&reader, &writer)) return -1;
    std::string target = TargetOf(rootPath_, path, false);
    CuttableWatch cut;
    cut.outer = mirror_.watch;
    SocketWatch watch = cut.Watch();
    DavServer sender = mirror_;
    sender.watch = &watch;
    DavAnswer put;
    StoppableThread thread;
    if (!thread.Start([&](StopSignal&) {
          put = DavRequest(sender, "PUT", target, "", reader, length, nullptr);
          // The GET's writes fail from here on, whatever became of the PUT.
          std::fclose(reader);
        })) {
      std::fclose(reader);
      CloseChannelWriter(writer);
      return -1;
    }
    uint64_t received = 0;
    bool putEnded = false;  // the channel's reader is gone: the PUT ended before the body did
    DavAnswer got = DavRequest(primary_, "GET", target, "", nullptr, 0,
                               [&](const uint8_t* bytes, size_t count) {
                                 received += count;
                                 if (received > length) return false;
                                 putEnded = !WriteToChannel(writer, bytes, count);
                                 return !putEnded;
                               });
    CloseChannelWriter(writer);
    bool whole = got.status == 200 && got.complete && received == length;
    if (!whole) cut.Cut();
    thread.Join();
    if (whole || putEnded) {
      if (!Succeeded(put.status)) {
        PutFailed(path, put, failure);
        return 0;
      }
      if (whole) {
        Copied(length);
        return 1;
      }
    }
    if (got.status == 404) {
      *gone = true;
      return 1;
    }
    if (got.status == 200 && (got.complete || received > length)) {
      *failure = path + ": its size on the primary changed while it was copied (" +
                 std::to_string(length) + " bytes when read, " +
                 (received > length ? std::string("more") : std::to_string(received)) +
                 " in its GET)";
    } else {
      *failure = DescribeAnswer(primary_, "GET", path, got);
    }
    return 0;
  }

  // GET from the primary into an unnamed spool file, then PUT from it to the mirror. *gone is
  // set when the primary answers 404.
  bool SpoolFile(const std::string& path, bool* gone, std::string* failure) {
    ErrorText cause;
    File spool(CreateAnonymousFile(spoolDirectory_.c_str(), &cause));
    if (!spool) {
      *failure = std::string("spool file for ") + path + ": " + cause.text;
      return false;
    }
    std::string target = TargetOf(rootPath_, path, false);
    uint64_t length = 0;
    bool written = true;
    DavAnswer got = DavRequest(primary_, "GET", target, "", nullptr, 0,
                               [&](const uint8_t* bytes, size_t count) {
                                 written = std::fwrite(bytes, 1, count, spool.get()) == count;
                                 length += count;
                                 return written;
                               });
    if (got.status == 404) {
      *gone = true;
      return true;
    }
    if (!written || std::fflush(spool.get()) != 0) {
      *failure = "spool file for " + path + ": a write failed (disk full?)";
      return false;
    }
    if (got.status != 200 || !got.complete) {
      *failure = DescribeAnswer(primary_, "GET", path, got);
      return false;
    }
    DavAnswer put = DavRequest(mirror_, "PUT", target, "", spool.get(), length, nullptr);
    if (!Succeeded(put.status)) return PutFailed(path, put, failure);
    Copied(length);
    return true;
  }

 private:
  DavServer& primary_;
  DavServer& mirror_;
  const std::string& rootPath_;
  const std::string& spoolDirectory_;
  uint64_t* copied_;
};

class PathRepair {
 public:
  PathRepair(DavServer& primary, DavServer& mirror, const CopyOptions& options, CopyReport* report)
      : primary_(primary), mirror_(mirror), options_(options), report_(report) {}

  // Makes the mirror's path equal the primary's as it is now; mirrorEntry is what the mirror's
  // walk found there (null: nothing). On failure returns false with *failure set.
  bool Repair(const std::string& path, const DavEntry* mirrorEntry, bool bytesDiffer,
              bool* deletedCollection, std::string* failure) {
    DavEntry now;
    int onPrimary = StatPath(primary_, options_.rootPath, path, &now, failure);
    if (onPrimary < 0) return false;
    if (mirrorEntry != nullptr && (onPrimary == 0 || mirrorEntry->collection != now.collection)) {
      if (!Delete(path, mirrorEntry->collection, failure)) return false;
      *deletedCollection = mirrorEntry->collection;
      mirrorEntry = nullptr;
    }
    if (onPrimary == 0) return true;
    bool written = false;  // the path was created or its bytes replaced
    if (now.collection) {
      if (mirrorEntry == nullptr && !MakeCollection(path, failure)) return false;
      written = mirrorEntry == nullptr;
    } else if (mirrorEntry == nullptr || mirrorEntry->size != now.size || bytesDiffer) {
      uint64_t copied = 0;
      FileCopyResult result = CopyFileBytes(primary_, mirror_, options_.rootPath, path, now.size,
                                            options_.spoolDirectory, &copied, failure);
      if (result == FileCopyResult::kFailed) return false;
      if (result == FileCopyResult::kCopied) {
        ++report_->filesCopied;
        report_->bytesCopied += copied;
      } else {
        // Deleted on the primary since it was read: the mirror follows.
        return mirrorEntry == nullptr || Delete(path, false, failure);
      }
      written = true;
    }
    return UpdateProperties(path, now, mirrorEntry, written, failure);
  }

 private:
  bool Delete(const std::string& path, bool collection, std::string* failure) {
    DavAnswer answer = DavRequest(mirror_, "DELETE", TargetOf(options_.rootPath, path, collection),
                                  "", nullptr, 0, nullptr);
    if (!Succeeded(answer.status) && answer.status != 404) {
      *failure = DescribeAnswer(mirror_, "DELETE", path, answer);
      return false;
    }
    ++report_->pathsDeleted;
    return true;
  }

  bool MakeCollection(const std::string& path, std::string* failure) {
    DavAnswer answer = DavRequest(mirror_, "MKCOL", TargetOf(options_.rootPath, path, true), "",
                                  nullptr, 0, nullptr);
    if (!Succeeded(answer.status)) {
      *failure = DescribeAnswer(mirror_, "MKCOL", path, answer);
      return false;
    }
    ++report_->collectionsCreated;
    return true;
  }

  // Sets the primary's dead properties the mirror lacks or holds otherwise and removes those
  // the primary does not have; mirrorEntry null: the mirror's path had none. After a write
  // every property is set, since servers differ in what a PUT keeps.
  bool UpdateProperties(const std::string& path, const DavEntry& now, const DavEntry* mirrorEntry,
                        bool written, std::string* failure) {
    std::string set, remove;
    for (const auto& [name, value] : now.properties) {
      if (mirrorEntry != nullptr && !written) {
        auto found = mirrorEntry->properties.find(name);
        if (found != mirrorEntry->properties.end() && found->second == value) continue;
      }
      // One instruction per property: some servers read only the first property of a prop.
      set += "<D:set><D:prop>" + value + "</D:prop></D:set>";
    }
    if (mirrorEntry != nullptr) {
      for (const auto& [name, value] : mirrorEntry->properties) {
        if (now.properties.count(name) != 0) continue;
        size_t close = name.find('}');
        std::string space = name.substr(1, close - 1);
        std::string local = name.substr(close + 1);
        remove += "<D:remove><D:prop>" +
                  (space.empty() ? "<" + local + " xmlns=\"\"/>"
                                 : "<n:" + local + " xmlns:n=\"" + space + "\"/>") +
                  "</D:prop></D:remove>";
      }
    }
    if (set.empty() && remove.empty()) return true;
    std::string body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propertyupdate xmlns:D=\"DAV:\">";
    body += set + remove + "</D:propertyupdate>";
    std::string answerBody;
    DavAnswer answer =
        DavRequest(mirror_, "PROPPATCH", TargetOf(options_.rootPath, path, now.collection),
                   "Content-Type: application/xml; charset=utf-8\r\n", body,
                   [&answerBody](const uint8_t* bytes, size_t count) {
                     answerBody.append(reinterpret_cast<const char*>(bytes), count);
                     return true;
                   });
    // A 207 tells each property's outcome: every status in it must be a 2xx.
    bool refused = !Succeeded(answer.status);
    for (size_t at = answerBody.find("HTTP/1."); !refused && at != std::string::npos;
         at = answerBody.find("HTTP/1.", at + 1)) {
      refused = at + 9 >= answerBody.size() || answerBody[at + 9] != '2';
    }
    if (refused) {
      *failure = DescribeAnswer(mirror_, "PROPPATCH", path, answer);
      return false;
    }
    ++report_->propertiesUpdated;
    return true;
  }

  DavServer& primary_;
  DavServer& mirror_;
  const CopyOptions& options_;
  CopyReport* report_;
};

// True when a collection above path is in deleted.
bool BelowDeleted(const std::string& path, const std::set<std::string>& deleted) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (deleted.count(path.substr(0, slash)) != 0) return true;
  }
  return false;
}

}  // namespace

FileCopyResult CopyFileBytes(DavServer& primary, DavServer& mirror, const std::string& rootPath,
                             const std::string& path, uint64_t size,
                             const std::string& spoolDirectory, uint64_t* copied,
                             std::string* failure) {
  bool gone = false;
  FileCopier copier(primary, mirror, rootPath, spoolDirectory, copied);
  if (!copier.CopyFile(path, size, &gone, failure)) return FileCopyResult::kFailed;
  return gone ? FileCopyResult::kGone : FileCopyResult::kCopied;
}

bool RepairDifferences(DavServer& primary, DavServer& mirror, const DavTree& mirrorTree,
                       const std::vector<Difference>& differences, const CopyOptions& options,
                       CopyReport* report) {
  PathRepair repair(primary, mirror, options, report);
  std::set<std::string> deleted;  // collections deleted; what lay below them went with them
  size_t failuresBefore = report->failures.size();
  for (size_t at = 0; at < differences.size();) {
    const std::string& path = differences[at].path;
    bool bytesDiffer = false;
    bool onlyExtra = true;
    for (; at < differences.size() && differences[at].path == path; ++at) {
      bytesDiffer = bytesDiffer || differences[at].kind == DifferenceKind::kBytes;
      onlyExtra = onlyExtra && differences[at].kind == DifferenceKind::kExtra;
    }
    auto found = mirrorTree.find(path);
    const DavEntry* mirrorEntry = found != mirrorTree.end() ? &found->second : nullptr;
    if (BelowDeleted(path, deleted)) {
      if (onlyExtra) continue;
      mirrorEntry = nullptr;
    }
    PathGuard guard = options.lockPath ? options.lockPath(path) : nullptr;
    bool deletedCollection = false;
    std::string failure;
    if (!repair.Repair(path, mirrorEntry, bytesDiffer, &deletedCollection, &failure)) {
      report->failures.push_back(failure);
    }
    if (deletedCollection) deleted.insert(path);
  }
  return report->failures.size() == failuresBefore;
}

bool MakeMirrorEqual(DavServer& primary, DavServer& mirror, const CopyOptions& options,
                     CopyReport* report, std::string* error) {
  DavTree primaryTree, mirrorTree;
  // The mirror is walked on a thread of its own meanwhile: the two servers answer side by side.
  std::string mirrorError;
  bool mirrorWalked = false;
  StoppableThread mirrorWalk;
  auto walkMirror = [&](StopSignal&) {
    mirrorWalked = WalkTree(mirror, options.rootPath, &mirrorTree, &mirrorError);
  };
  StopSignal unused;
  bool apart = mirrorWalk.Start(walkMirror);
  bool primaryWalked = WalkTree(primary, options.rootPath, &primaryTree, error, options.progress);
  if (apart) {
    mirrorWalk.Join();
  } else {
    walkMirror(unused);
  }
  if (!primaryWalked) return false;
  if (!mirrorWalked) {
    *error = mirrorError;
    return false;
  }
  CompareOptions compare;
  compare.rootPath = options.rootPath;
  compare.content = options.content;
  std::vector<Difference> differences;
  if (!CompareTrees(primary, primaryTree, mirror, mirrorTree, compare, &differences, error)) {
    return false;
  }
  if (!RepairDifferences(primary, mirror, mirrorTree, differences, options, report)) {
    *error = std::to_string(report->failures.size()) +
             " paths could not be repaired; the first: " + report->failures.front();
    return false;
  }
  return true;
}

}  // namespace bramblewick
