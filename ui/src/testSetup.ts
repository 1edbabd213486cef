// Set-up of every page test: waits for the page to show something give up
// only after a generous deadline, stretched by QUILLERY_TEST_TIME_SCALE on
// slow or loaded machines (the same factor the other test suites read).
import { configure } from '@testing-library/react';
import { testTimeScale } from './testTimeScale';

configure({ asyncUtilTimeout: 10_000 * testTimeScale() });
