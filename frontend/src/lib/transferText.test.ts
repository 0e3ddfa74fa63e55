import { describe, expect, it } from 'vitest'
import { bytesText, progressFraction, speedText, stateText, timeLeftText } from './transferText'

const MB = 1024 * 1024

describe('transfer texts', () => {
  it.each([
    [4.2 * MB, '4.2 MB/s'],
    [512, '512 B/s'],
    [0, ''],
    [-1, ''],
  ])('a speed of %d bytes a second reads %j', (speed, text) => {
    expect(speedText(speed)).toBe(text)
  })

  it.each([
    [12, 'about 12 s left'],
    [0.4, 'about 1 s left'],
    [0, 'about 0 s left'],
    [59, 'about 59 s left'],
    [61, 'about 1 min left'],
    [3 * 60 + 20, 'about 3 min left'],
    [3600, 'about 1 h left'],
    [2 * 3600 + 5 * 60, 'about 2 h 5 min left'],
    [-1, ''],
    [Infinity, ''],
  ])('%d seconds to go read %j', (seconds, text) => {
    expect(timeLeftText(seconds)).toBe(text)
  })

  it.each([
    [12.3 * MB, 50 * MB, '12.3 MB of 50.0 MB'],
    [0, 0, '0 B of 0 B'],
    [3 * MB, -1, '3.0 MB'],
  ])('%d of %d bytes read %j', (done, total, text) => {
    expect(bytesText({ bytesDone: done, bytesTotal: total })).toBe(text)
  })

  it.each([
    ['running', 25, 100, 0.25],
    ['running', 0, 100, 0],
    ['running', 10, -1, null],
    ['running', 0, 0, null],
    ['failed', 40, 100, 0.4],
    ['done', 0, 0, 1],
    ['queued', 0, 0, 0],
  ] as const)('a %s transfer at %d of %d bytes is %j of the way', (state, done, total, fraction) => {
    expect(progressFraction({ state, bytesDone: done, bytesTotal: total })).toBe(fraction)
  })

  it.each([
    ['running', 'upload', 'Uploading'],
    ['running', 'download', 'Downloading'],
    ['waiting', 'upload', 'Waiting for your answer'],
    ['cancelled', 'download', 'Cancelled'],
  ] as const)('a %s %s says %j', (state, direction, text) => {
    expect(stateText({ state, direction })).toBe(text)
  })
})
