// The tree walker: PROPFIND Depth 1 per collection, the multistatus read with pugixml. pugixml
// knows no namespaces, so every element's namespace is looked up through the xmlns attributes
// of it and its ancestors: servers choose their own prefixes.
#include "sync/tree.h"

#include <cstdlib>
#include <deque>
#include <pugixml.hpp>
#include <set>

namespace bramblewick {

namespace {

constexpr char kDav[] = "DAV:";
// The walker cannot know in advance which dead properties a server stores, so it asks with allprop
// instead of naming them. The same body serves Depth 0 and Depth 1.
constexpr char kPropfindAll[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>";

struct Name {
  std::string space;
  std::string local;
};

// The namespace URI and local name of an element.
Name ResolveName(pugi::xml_node node) {
  std::string_view qualified = node.name();
  size_t colon = qualified.find(':');
  std::string prefix(colon == std::string_view::npos ? "" : qualified.substr(0, colon));
  Name name{"",
            std::string(colon == std::string_view::npos ? qualified : qualified.substr(colon + 1))};
  std::string attribute = prefix.empty() ? "xmlns" : "xmlns:" + prefix;
  for (pugi::xml_node at = node; at && at.type() == pugi::node_element; at = at.parent()) {
    if (pugi::xml_attribute declared = at.attribute(attribute.c_str())) {
      name.space = declared.value();
      break;
    }
  }
  return name;
}

// Matches by namespace, not prefix, so D:href and a plain href under xmlns="DAV:" both count. Text
// and null nodes answer false, which lets callers pass a lookup's result unchecked.
bool Is(pugi::xml_node node, const char* local) {
  if (node.type() != pugi::node_element) return false;
  Name name = ResolveName(node);
  return name.space == kDav && name.local == local;
}

// Appends to out and escapes character by character, so an ampersand it has just written is not
// escaped again. Quotes need escaping only inside attribute values, which Serialize puts in double
// quotes.
void Escape(std::string_view text, bool attribute, std::string* out) {
  for (char c : text) {
    switch (c) {
      case '&':
        *out += "&amp;";
        break;
      case '<':
        *out += "&lt;";
        break;
      case '>':
        *out += "&gt;";
        break;
      case '"':
        *out += attribute ? "&quot;" : "\"";
        break;
      default:
        *out += c;
    }
  }
}

// An element as self-contained XML: each element declares the namespace it is in, other
// namespace declarations are dropped, so the text depends only on names, attributes and text.
void Serialize(pugi::xml_node node, std::string* out) {
  // Plain text and CDATA go through the same escaping, so a value compares equal whichever of the
  // two a server chose.
  if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
    Escape(node.value(), false, out);
    return;
  }
  if (node.type() != pugi::node_element) return;
  Name name = ResolveName(node);
  // The server's prefix gives way to a fixed n, redeclared on each element: Z:color bound to
  // urn:x, holding red, becomes <n:color xmlns:n="urn:x">red</n:color>. A nested n simply shadows
  // the outer one.
  std::string tag = name.space.empty() ? name.local : "n:" + name.local;
  out->append("<").append(tag);
  if (name.space.empty()) {
    out->append(" xmlns=\"\"");
  } else {
    out->append(" xmlns:n=\"");
    Escape(name.space, true, out);
    out->append("\"");
  }
  for (pugi::xml_attribute attribute : node.attributes()) {
    std::string_view key = attribute.name();
    if (key == "xmlns" || key.rfind("xmlns:", 0) == 0) continue;
    out->append(" ").append(key).append("=\"");
    Escape(attribute.value(), true, out);
    out->append("\"");
  }
  // An element without children gets the short form, so <a></a> and <a/> yield the same text.
  if (!node.first_child()) {
    out->append("/>");
    return;
  }
  out->append(">");
  for (pugi::xml_node child : node.children()) Serialize(child, out);
  out->append("</").append(tag).append(">");
}

// Gives a null node when there is no match. pugixml reads a null node as having no children and an
// empty value, so calls can be chained without a check.
pugi::xml_node FirstChild(pugi::xml_node parent, const char* local) {
  for (pugi::xml_node child : parent.children())
    if (Is(child, local)) return child;
  return {};
}

// A lone "/" is kept, since it names the root itself.
std::string TrimSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// An href as a path relative to the root, or empty when it lies outside it.
std::string RelativePath(std::string_view href, std::string_view rootPath) {
  size_t scheme = href.find("://");
  if (scheme != std::string_view::npos &&
      href.substr(0, scheme).find('/') == std::string_view::npos) {
    size_t path = href.find('/', scheme + 3);
    href = path == std::string_view::npos ? std::string_view("/") : href.substr(path);
  }
  // Decoding comes before the segment check, so dots written as %2e%2e are seen as "..".
  std::string path = TrimSlashes(DecodePercent(href));
  // A path that would name another place once a server normalises it is no path of the tree.
  for (size_t at = 0; at < path.size();) {
    size_t end = path.find('/', at + 1);
    if (end == std::string::npos) end = path.size();
    std::string_view segment = std::string_view(path).substr(at + 1, end - at - 1);
    // "/data//x" is refused for its empty middle segment. An empty last segment is let through
    // because, with trailing slashes trimmed, it occurs only in "/".
    if ((segment.empty() && end != path.size()) || segment == "." || segment == ".." ||
        segment.find('\0') != std::string_view::npos) {
      return "";
    }
    at = end;
  }
  std::string root = TrimSlashes(std::string(rootPath));
  if (root == "/") return path.empty() || path[0] != '/' ? "" : path;
  if (path == root) return "/";
  // The character after the root must be a slash: with root "/data", "/data/x" gives "/x" while
  // "/database/x" is outside.
  if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
      path[root.size()] == '/') {
    return path.substr(root.size());
  }
  return "";
}

// Looks at the first digit after the first space: in "HTTP/1.1 200 OK" that is the '2'. A missing
// or empty status counts as no success.
bool Success(pugi::xml_node propstat) {
  std::string_view status = FirstChild(propstat, "status").child_value();
  size_t space = status.find(' ');
  return space != std::string_view::npos && status.size() > space + 1 && status[space + 1] == '2';
}

// PROPFIND of one target at the given depth; the body collected whole (one collection's
// listing).
DavAnswer Propfind(DavServer& server, const std::string& target, const char* depth,
                   std::string* body) {
  // The sink only appends, and WalkTree hands in the same buffer for each collection.
  body->clear();
  return DavRequest(
      server, "PROPFIND", target,
      std::string("Depth: ") + depth + "\r\nContent-Type: application/xml; charset=utf-8\r\n",
      std::string(kPropfindAll), [body](const uint8_t* bytes, size_t count) {
        body->append(reinterpret_cast<const char*>(bytes), count);
        return true;
      });
}

}  // namespace

// Root and path are joined without a separator, so path must begin with '/'. Root "/data" with
// "/a" gives "/data/a", and with "/" gives "/data", plus a slash when a collection is asked for.
std::string TargetOf(const std::string& rootPath, const std::string& path, bool collection) {
  std::string root = TrimSlashes(rootPath.empty() ? "/" : rootPath);
  std::string full = root == "/" ? path : (path == "/" ? root : root + path);
  if (collection && full.back() != '/') full += '/';
  return EncodePath(full);
}

bool ParseMultistatus(std::string_view body, std::string_view rootPath, DavTree* entries,
                      std::string* error) {
  pugi::xml_document document;
  pugi::xml_parse_result parsed = document.load_buffer(body.data(), body.size());
  if (!parsed) {
    *error = std::string("the multistatus is not XML: ") + parsed.description();
    return false;
  }
  pugi::xml_node multistatus = document.document_element();
  if (!Is(multistatus, "multistatus")) {
    *error = "the answer holds no DAV: multistatus element";
    return false;
  }
  // Entries are added to the map without clearing it, and a later response for the same path
  // replaces the earlier one.
  for (pugi::xml_node response : multistatus.children()) {
    if (!Is(response, "response")) continue;
    std::string path = RelativePath(FirstChild(response, "href").child_value(), rootPath);
    if (path.empty()) continue;
    DavEntry entry;
    // A response may carry several propstats, one per status; the successful ones are merged into
    // one entry.
    for (pugi::xml_node propstat : response.children()) {
      if (!Is(propstat, "propstat") || !Success(propstat)) continue;
      for (pugi::xml_node property : FirstChild(propstat, "prop").children()) {
        if (property.type() != pugi::node_element) continue;
        Name name = ResolveName(property);
        if (name.space == kDav) {
          if (name.local == "resourcetype") {
            entry.collection = static_cast<bool>(FirstChild(property, "collection"));
          } else if (name.local == "getcontentlength") {
            entry.size = std::strtoull(property.child_value(), nullptr, 10);
          }
          continue;
        }
        std::string value;
        Serialize(property, &value);
        entry.properties["{" + name.space + "}" + name.local] = value;
      }
    }
    // Applied after all propstats are read, because a server may send getcontentlength for a
    // collection, before or after its resourcetype.
    if (entry.collection) entry.size = 0;
    (*entries)[path] = std::move(entry);
  }
  return true;
}

// Works breadth first from "/", queueing the collections each listing reveals. One failed request
// ends the walk, even a 404 for a collection deleted since it was listed; *tree then keeps what
// was read so far.
bool WalkTree(DavServer& server, const std::string& rootPath, DavTree* tree, std::string* error,
              const WalkProgress& progress) {
  std::deque<std::string> pending{"/"};
  std::set<std::string> walked;
  std::string body;
  while (!pending.empty()) {
    std::string collection = pending.front();
    pending.pop_front();
    // Each collection is requested at most once, so the walk ends even if listings name the same
    // collection repeatedly.
    if (!walked.insert(collection).second) continue;
    if (progress) progress(collection, tree->size());
    DavAnswer answer = Propfind(server, TargetOf(rootPath, collection, true), "1", &body);
    if (answer.status != 207 || !answer.complete) {
      *error = DescribeAnswer(server, "PROPFIND", collection, answer);
      return false;
    }
    DavTree listed;
    std::string cause;
    if (!ParseMultistatus(body, rootPath, &listed, &cause)) {
      *error = server.entry + " PROPFIND " + collection + ": " + cause;
      return false;
    }
    for (auto& [path, entry] : listed) {
      // A Depth 1 answer includes the collection itself, which needs no second visit.
      if (entry.collection && path != collection) pending.push_back(path);
      (*tree)[path] = std::move(entry);
    }
  }
  return true;
}

// The path must be in DavTree's form, decoded and without a trailing slash, because it is looked
// up as a key in the parsed answer.
int StatPath(DavServer& server, const std::string& rootPath, const std::string& path,
             DavEntry* entry, std::string* error) {
  std::string body;
  DavAnswer answer = Propfind(server, TargetOf(rootPath, path, false), "0", &body);
  if (answer.status == 404) return 0;
  if (answer.status != 207 || !answer.complete) {
    *error = DescribeAnswer(server, "PROPFIND", path, answer);
    return -1;
  }
  DavTree listed;
  if (!ParseMultistatus(body, rootPath, &listed, error)) return -1;
  auto found = listed.find(path);
  // A valid multistatus that holds no entry for the path also counts as not found.
  if (found == listed.end()) return 0;
  *entry = std::move(found->second);
  return 1;
}

}  // namespace bramblewick
