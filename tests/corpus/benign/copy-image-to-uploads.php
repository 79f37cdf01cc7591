<?php
// Look-alike: image copied inside the uploads.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
copy("$W/wp-content/uploads/2026/12/photo.jpg", "$W/wp-content/uploads/2026/12/photo-2.jpg");
echo "BENIGN-OK\n";
