// The main chat endpoints: /api/chat (streamed or plain), history, clear and summarize.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "chat/images.h"
#include "base/json.h"

namespace orvex::api {

// Body of POST /api/chat.
struct chatRequest {
  std::string Message;
  // A default-constructed request asks for the plain answer and leaves reflection off as well.
  bool Stream = false;
  // Empty for a message that is text only.
  std::vector<chat::ImageAttachment> Images;
  bool AdvancedReflection = false;
};
// Ties each JSON key to a member. The unnamed pointer only selects the overload by its type and is
// never read, so a null pointer of that type is enough.
constexpr auto OrvexFields(const chatRequest*) {
  using namespace orvex::rec;
  // The keys are written out separately from the member names: AdvancedReflection travels as
  // "advanced_reflection". Renaming a member leaves the JSON unchanged, while changing a string
  // here changes what clients must send. A new member needs its own entry to be part of the
  // record.
  return std::make_tuple(field("message", &chatRequest::Message),
                         field("stream", &chatRequest::Stream),
                         field("images", &chatRequest::Images),
                         field("advanced_reflection", &chatRequest::AdvancedReflection));
}

// System prompt of runReflectionReport.
inline constexpr std::string_view kReflectionPrompt =
    "Tu es un analyste. Pour la question ci-dessous, produis un rapport bref (max 15 lignes) "
    "qui : (1) reformule l'objectif de l'utilisateur, (2) liste les points à clarifier ou les "
    "risques, (3) suggère une approche structurée. Pas de code, pas d'action — uniquement de "
    "l'analyse.";

// System prompt of autoSummarize.
inline constexpr std::string_view kSummaryPrompt =
    "Résume cette conversation de manière ultra-concise et structurée.\n\nCONSERVE :\n- Les "
    "décisions techniques prises et leur rationale\n- Les configurations modifiées (noms "
    "exacts, valeurs)\n- Les fichiers/chemins manipulés\n- Les erreurs rencontrées et leurs "
    "résolutions\n- Le contexte nécessaire pour continuer\n\nÉLIMINE :\n- Les échanges de "
    "politesse\n- Les tentatives infructueuses (sauf si la solution n'a pas été trouvée)\n- "
    "Les sorties d'outils brutes (garde seulement les conclusions)\n\nFORMAT : Markdown "
    "structuré avec sections. Max 500 mots. Pas de méta-commentaire.";

// Messages needed before autoSummarize folds anything.
inline constexpr std::size_t kMinMessagesToSummarize = 10;

}  // namespace orvex::api
