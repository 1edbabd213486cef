// Chips of template fields and joiners. A click inserts the chip's text into
// the palette's own field (at the caret when that field has the focus, else at
// the end); a drag of 6 px or more drops it into whichever field of the same
// view is under the pointer on release.

import { useEffect, useRef, useState } from 'react';
import type { CSSProperties, PointerEvent as ReactPointerEvent, RefObject } from 'react';
import { fontMono, palette } from '../../client';
import type { Strings } from '../../i18n';
import { JOINERS } from './profileEdits';

/** A template text field a palette can insert into. */
export interface TemplateField {
  ref: RefObject<HTMLInputElement | null>;
  value: string;
  set: (value: string) => void;
}

export const DRAG_THRESHOLD_PX = 6;

/** Inserts `text` into the field and puts the caret after it on the next frame. */
export function insertTemplateText(field: TemplateField, text: string) {
  const input = field.ref.current;
  const value = field.value;
  let next: string;
  let caret: number;
  if (input && document.activeElement === input) {
    const start = input.selectionStart ?? value.length;
    const end = input.selectionEnd ?? start;
    next = value.slice(0, start) + text + value.slice(end);
    caret = start + text.length;
  } else {
    next = value + text;
    caret = next.length;
  }
  field.set(next);
  requestAnimationFrame(() => {
    const el = field.ref.current;
    if (!el) return;
    el.focus();
    el.setSelectionRange(caret, caret);
  });
}

interface Drag {
  text: string;
  startX: number;
  startY: number;
  pointerId: number;
  active: boolean;
}

export interface TemplatePaletteProps {
  texts: Strings['settings']['output'];
  fields: readonly string[];
  /** The field a click inserts into. */
  target: TemplateField;
  /** Every field of the view a drag may drop into (the target among them). */
  group: readonly TemplateField[];
  testId?: string;
}

const chip: CSSProperties = {
  fontFamily: fontMono,
  fontSize: 11,
  padding: '2px 6px',
  borderRadius: 4,
  border: `1px solid ${palette.border}`,
  background: palette.bgPanel,
  color: palette.fg,
  cursor: 'grab',
  whiteSpace: 'pre',
  touchAction: 'none',
  userSelect: 'none',
};

export function TemplatePalette({ texts, fields, target, group, testId }: TemplatePaletteProps) {
  const drag = useRef<Drag | null>(null);
  const swallowClick = useRef(false);
  const [ghost, setGhost] = useState<{ text: string; x: number; y: number } | null>(null);
  // The latest fields, for listeners registered at the press.
  const groupRef = useRef(group);
  groupRef.current = group;
  const stop = useRef<() => void>(() => {});
  useEffect(() => () => stop.current(), []);

  const onPointerDown = (event: ReactPointerEvent<HTMLButtonElement>, text: string) => {
    if (event.button !== 0) return;
    stop.current();
    drag.current = { text, startX: event.clientX, startY: event.clientY, pointerId: event.pointerId, active: false };
    const move = (e: PointerEvent) => {
      const d = drag.current;
      if (!d || e.pointerId !== d.pointerId) return;
      if (!d.active && Math.hypot(e.clientX - d.startX, e.clientY - d.startY) >= DRAG_THRESHOLD_PX) d.active = true;
      if (d.active) setGhost({ text: d.text, x: e.clientX, y: e.clientY });
    };
    const up = (e: PointerEvent) => {
      const d = drag.current;
      if (!d || e.pointerId !== d.pointerId) return;
      end();
      if (!d.active) return;
      swallowClick.current = true;
      // A click may not follow (a release outside the chip): forget the flag after this turn.
      setTimeout(() => (swallowClick.current = false), 0);
      const under = document.elementFromPoint(e.clientX, e.clientY);
      const field = under ? groupRef.current.find((f) => f.ref.current && f.ref.current.contains(under)) : undefined;
      if (field) insertTemplateText(field, d.text);
    };
    const cancel = (e: PointerEvent) => {
      if (drag.current && e.pointerId === drag.current.pointerId) end();
    };
    const end = () => {
      drag.current = null;
      setGhost(null);
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      window.removeEventListener('pointercancel', cancel);
      stop.current = () => {};
    };
    stop.current = end;
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
    window.addEventListener('pointercancel', cancel);
  };

  const onClick = (text: string) => {
    if (swallowClick.current) {
      swallowClick.current = false;
      return;
    }
    insertTemplateText(target, text);
  };

  const row = (label: string, parts: readonly string[], kind: string) => (
    <div style={{ display: 'flex', flexWrap: 'wrap', alignItems: 'center', gap: 4 }}>
      <span style={{ fontSize: 11, color: palette.fg3, minWidth: 48 }}>{label}</span>
      {parts.map((part, index) => (
        <button
          key={part}
          type="button"
          data-testid={testId ? `${testId}-${kind}-${index}` : undefined}
          data-template-part={part}
          title={texts.insertTemplatePart(part.trim() === '' ? texts.templateSpace : part)}
          aria-label={texts.insertTemplatePart(part.trim() === '' ? texts.templateSpace : part)}
          style={chip}
          // Pressing a chip leaves the focus (and caret) in the field.
          onMouseDown={(e) => e.preventDefault()}
          onPointerDown={(e) => onPointerDown(e, part)}
          onClick={() => onClick(part)}
        >
          {part}
        </button>
      ))}
    </div>
  );

  return (
    <div data-testid={testId} style={{ display: 'flex', flexDirection: 'column', gap: 4, marginTop: 4 }}>
      <div style={{ fontSize: 11, color: palette.fg2 }}>{texts.templateBuilderHint}</div>
      {row(texts.templateFields, fields, 'field')}
      {row(texts.templateSeparators, JOINERS, 'joiner')}
      {ghost ? (
        <span
          data-testid="template-drag-ghost"
          style={{ ...chip, position: 'fixed', left: ghost.x + 8, top: ghost.y + 8, pointerEvents: 'none', zIndex: 3000 }}
        >
          {ghost.text}
        </span>
      ) : null}
    </div>
  );
}
