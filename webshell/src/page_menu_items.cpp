/*
 * Maps a predefined menu item to the standard item of the same meaning.
 */
#include "webshell/page_menu.h"

namespace webshell {

std::optional<StandardItem> standard_item_for(PredefinedItem item) {
  switch (item) {
    case PredefinedItem::kCopy:
      return StandardItem::kCopy;
    case PredefinedItem::kCut:
      return StandardItem::kCut;
    case PredefinedItem::kPaste:
      return StandardItem::kPaste;
    case PredefinedItem::kSelectAll:
      return StandardItem::kSelectAll;
    case PredefinedItem::kUndo:
      return StandardItem::kUndo;
    case PredefinedItem::kRedo:
      return StandardItem::kRedo;
    case PredefinedItem::kMinimize:
      return StandardItem::kMinimize;
    case PredefinedItem::kMaximize:
      return StandardItem::kMaximize;
    case PredefinedItem::kCloseWindow:
      return StandardItem::kCloseWindow;
    case PredefinedItem::kQuit:
      return StandardItem::kQuit;
    case PredefinedItem::kAbout:
      return StandardItem::kAbout;
    // kSeparator and kFullscreen land here; they have no standard item, so the result is nullopt.
    default:
      return std::nullopt;
  }
}

}  // namespace webshell
