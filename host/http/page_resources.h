// The web page's files, compiled into the binary: served as they are, by
// exact path only.
#pragma once

#include <string>
#include <vector>

struct page_resource {
  const char* url;  // "/" is the page; the others end in .js or .css
  std::string body;
};

const std::vector<page_resource>& page_resources();
