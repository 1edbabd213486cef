// The one element that shows a candidate's poster: the picture when there is
// one, over diagonal stripes in the candidate's placeholder hue that show
// when there is no picture or it cannot be loaded.

import type { CSSProperties } from 'react';
import { fontMono } from './palette';
import { imageUrl, posterSource } from './images';
import type { Candidate } from './types';

export interface PosterTileProps {
  candidate?: Pick<Candidate, 'poster_url' | 'cover_url' | 'provider_id' | 'poster_hue'> | null;
  width?: number;
  height?: number;
  /** Short text in the bottom-left corner of the placeholder. */
  label?: string;
  /** Hue of the placeholder when there is no candidate. */
  hue?: number;
}

/** A CSS url() value that stays valid whatever characters the address holds. */
function cssUrl(address: string): string {
  return `url("${address.replace(/["\\\n\r]/g, (c) => `\\${c === '\n' ? 'a ' : c === '\r' ? 'd ' : c}`)}")`;
}

export function placeholderStripes(hue: number): string {
  return `repeating-linear-gradient(135deg, oklch(0.42 0.10 ${hue}) 0 6px, oklch(0.3 0.10 ${hue}) 6px 12px)`;
}

export function PosterTile({ candidate, width = 64, height = 96, label, hue }: PosterTileProps) {
  const source = candidate ? posterSource(candidate) : null;
  const address = source ? imageUrl(source.ref, source.crop === 'poster' ? 'poster' : null, source.providerId) : '';
  const box: CSSProperties = {
    position: 'relative',
    flex: 'none',
    width,
    height,
    borderRadius: 3,
    boxShadow: 'inset 0 0 0 1px rgba(255,255,255,0.06)',
    overflow: 'hidden',
  };
  const placeholderHue = candidate?.poster_hue ?? hue ?? 210;
  if (address) {
    // The stripes lie under the picture: an image that cannot load leaves them showing.
    return (
      <div
        data-testid="poster-tile"
        style={{
          ...box,
          backgroundImage: `${cssUrl(address)}, ${placeholderStripes(placeholderHue)}`,
          backgroundPosition: 'center',
          backgroundSize: 'cover, auto',
          backgroundRepeat: 'no-repeat, repeat',
        }}
      />
    );
  }
  return (
    <div data-testid="poster-tile" style={{ ...box, background: placeholderStripes(placeholderHue) }}>
      {label ? (
        <span
          style={{
            position: 'absolute',
            left: 4,
            bottom: 3,
            fontFamily: fontMono,
            fontSize: 8,
            color: 'rgba(255,255,255,0.85)',
            textShadow: '0 1px 2px rgba(0,0,0,0.8)',
          }}
        >
          {label}
        </span>
      ) : null}
    </div>
  );
}
