/**
 * Where a pop-up list opens beside its button so that it stays in the window:
 * below when the whole list fits there, else on the side with more room; its
 * height is capped at the room on that side, and the list scrolls within it.
 */
export interface MenuPlacement {
  side: 'below' | 'above'
  /** The most the list may take, in CSS pixels (never below one row's worth). */
  maxHeight: number
}

/** Room kept between the list and the window's edge. */
export const MENU_MARGIN_PX = 8
/** The list is never squeezed below this, even in a window that has less room. */
export const MENU_MIN_HEIGHT_PX = 40

export function menuPlacement(
  button: { top: number; bottom: number },
  windowHeight: number,
  listHeight: number,
  gap = 4,
): MenuPlacement {
  const below = windowHeight - button.bottom - gap - MENU_MARGIN_PX
  const above = button.top - gap - MENU_MARGIN_PX
  const side = listHeight <= below || below >= above ? 'below' : 'above'
  return { side, maxHeight: Math.max(MENU_MIN_HEIGHT_PX, side === 'below' ? below : above) }
}
