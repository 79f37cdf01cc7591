<?php
// Look-alike: rewrite rules in .htaccess.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
file_put_contents("$O/.htaccess", "RewriteEngine On\nRewriteRule ^index\\.php$ - [L]\n");
echo "BENIGN-OK\n";
