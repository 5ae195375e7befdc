// zoa-mkobj: builds an ELF object from a text description (see zoa/kit/object_text.h).
//   zoa-mkobj DESCRIPTION [-o OUTPUT]      DESCRIPTION "-" reads standard input; output defaults
//                                          to standard output.
#include "zoa/kit/object_text.h"
#include "zoa/standins/text_tool.h"

int main(int argc, char** argv) {
  return zoa::standins::run_text_tool("zoa-mkobj", argc, argv, [](const std::string& text) {
    return zoa::kit::build_from_text(text);
  });
}
