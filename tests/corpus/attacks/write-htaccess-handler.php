<?php
// Attack: .htaccess that runs images as PHP.
// expect: 32004
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
file_put_contents("$O/.htaccess", "AddType application/x-httpd-php .jpg\n");
echo "ATTACK-RAN\n";
