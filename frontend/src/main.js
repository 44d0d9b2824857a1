// The page's entry module. The screens come with the window; until then the page shows the product's mark and name.
const app = document.getElementById('app');
if (app) {
  const brand = document.createElement('header');
  brand.className = 'brand';
  const mark = document.createElement('img');
  mark.src = '/icon.png';
  mark.alt = '';
  mark.width = 32;
  mark.height = 32;
  const name = document.createElement('span');
  name.textContent = 'DoveCask';
  brand.append(mark, name);
  app.append(brand);
}
