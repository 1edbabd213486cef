import { cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { PosterTile } from './PosterTile';

afterEach(cleanup);

describe('poster tile', () => {
  it('shows the poster picture covering the box', () => {
    render(<PosterTile candidate={{ provider_id: 'tmdb', cover_url: 'https://i/c.jpg', poster_hue: 40 }} />);
    const tile = screen.getByTestId('poster-tile');
    expect(tile.style.backgroundImage).toContain(
      'providerimg://localhost/?u=https%3A%2F%2Fi%2Fc.jpg&crop=poster&provider_id=tmdb',
    );
    expect(tile.style.width).toBe('64px');
    expect(tile.style.height).toBe('96px');
    expect(tile.style.backgroundSize).toBe('cover, auto');
    // The stripes under the picture show when it cannot be loaded.
    expect(tile.getAttribute('style')).toContain('oklch(0.42 0.10 40)');
  });

  it('draws stripes in the candidate hue with the label when there is no picture', () => {
    render(<PosterTile candidate={{ provider_id: 'x', cover_url: '', poster_hue: 123 }} width={32} height={48} label="NFO" />);
    const tile = screen.getByTestId('poster-tile');
    expect(tile.getAttribute('style')).toContain('oklch(0.42 0.10 123)');
    expect(tile.textContent).toBe('NFO');
    expect(tile.style.width).toBe('32px');
  });
});
