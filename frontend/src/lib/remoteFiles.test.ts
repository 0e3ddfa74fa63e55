import { describe, expect, it } from 'vitest'
import { baseName, joinPath, normalizePath, parentPath, pathsFromUriList, sizeText } from './remoteFiles'

describe('remote paths', () => {
  it.each([
    ['/home/user', '/home'],
    ['/home/user/', '/home'],
    ['/home', '/'],
    ['/home/', '/'],
    ['/', '/'],
    ['//', '/'],
    ['/a/b/c//', '/a/b'],
  ])('the folder above %j is %j', (path, parent) => {
    expect(parentPath(path)).toBe(parent)
  })

  it.each([
    ['/home', 'a.txt', '/home/a.txt'],
    ['/home/', 'a.txt', '/home/a.txt'],
    ['/', 'etc', '/etc'],
    ['/tmp//', 'x y', '/tmp/x y'],
  ])('%j joined with %j is %j', (dir, name, joined) => {
    expect(joinPath(dir, name)).toBe(joined)
  })

  it.each([
    ['/home/user/notes.md', 'notes.md'],
    ['/home/user/', 'user'],
    ['/', '/'],
    ['/tmp/upload folder', 'upload folder'],
  ])('the name of %j is %j', (path, name) => {
    expect(baseName(path)).toBe(name)
  })

  it.each([
    ['/tmp/', '/tmp'],
    ['  /var//log/ ', '/var/log'],
    ['', '/'],
    ['///', '/'],
  ])('a typed %j is shown as %j', (typed, shown) => {
    expect(normalizePath(typed)).toBe(shown)
  })
})

describe('sizeText', () => {
  it.each([
    [0, '0 B'],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1024 * 1024 - 1, '1.0 MB'],
    [1024 * 1024, '1.0 MB'],
    [12.3 * 1024 * 1024, '12.3 MB'],
    [5 * 1024 ** 3, '5.0 GB'],
    [3 * 1024 ** 4, '3.0 TB'],
  ])('%d bytes read %j', (bytes, text) => {
    expect(sizeText(bytes)).toBe(text)
  })
})

describe('pathsFromUriList', () => {
  it.each([
    ['file:///home/me/a.txt\r\nfile:///home/me/b.txt\r\n', ['/home/me/a.txt', '/home/me/b.txt']],
    ['# dragged from the file manager\nfile:///tmp/with%20space/%C3%A9t%C3%A9.txt', ['/tmp/with space/été.txt']],
    ['file://localhost/srv/x', ['/srv/x']],
    ['https://example.com/a.txt\nfile://otherhost/a\nsftp://h/x', []],
    ['', []],
    ['file:///tmp/folder/', ['/tmp/folder/']],
  ])('%j gives %j', (list, paths) => {
    expect(pathsFromUriList(list)).toEqual(paths)
  })
})
