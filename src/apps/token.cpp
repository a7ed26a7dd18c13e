/*
 * Takes each app token from Token32 and passes its failure to the caller.
 */
#include "apps/token.h"

#include "platform/random/random.h"

namespace palimor::apps {

Result<std::string> generateAppToken() {
  ASSIGN_OR_RETURN(std::string token, platform::random::Token32(), "generate app token");
  return token;
}

}  // namespace palimor::apps
